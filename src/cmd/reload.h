// Hot reload of a running gateway: what a SIGHUP rebuilds and swaps, the settings that need a
// restart, and the pidfile the `reload` command reads.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audit/sinks/manager.h"
#include "base/error.h"
#include "config/config.h"

namespace halyx::audit {
class Logger;
}
namespace halyx::auth {
class KeyStore;
struct KeyCheckLimits;
}
namespace halyx::net {
class HttpClient;
class Server;
}
namespace halyx::oauth {
class CIMDFetcher;
class Verifier;
}
namespace halyx::proxy {
class Handler;
}
namespace halyx::ratelimit {
class Store;
}
namespace halyx::toolindex {
class Index;
}

namespace halyx::cmd {

// The names of the settings that differ between two configurations and only take effect after a
// restart, in a fixed order.
std::vector<std::string> restartOnlyChanges(const config::Config& applied,
                                            const config::Config& next);
// `next` with every restart-only setting that differs put back to its value in `applied` (what
// the process really runs with), and the names of those settings.
std::pair<config::Config, std::vector<std::string>> appliedConfigAfterReload(
    const config::Config& applied, const config::Config& next);

// The key store's derivation limits of a configuration, defaults filled in.
auth::KeyCheckLimits keyCheckLimits(const config::Config& cfg);

// The identity objects a configuration asks for (absent when it does not), built at start-up and
// again by every reload. The key store derives on `keyChecks` within `limits`. The verifier
// fetches and refreshes its key set on `executor`; with `waitForKeys` the first fetch happens now
// and its failure fails the build, otherwise it is fetched in the background and retried until it
// loads, so an outage holds up nothing else.
base::Result<std::shared_ptr<const auth::KeyStore>> newAuthStore(
    const config::Config& cfg, boost::asio::thread_pool* keyChecks,
    const auth::KeyCheckLimits& limits);
boost::asio::awaitable<base::Result<std::shared_ptr<const oauth::Verifier>>> newOAuthVerifier(
    const config::Config& cfg, boost::asio::any_io_executor executor, bool waitForKeys = false);
// Whether two configurations build the same verifier, and the same metadata fetcher; a reload
// keeps the running ones (and the key set) when they do.
bool sameOAuthVerifier(const config::Config& a, const config::Config& b);
bool sameCIMDFetcher(const config::Config& a, const config::Config& b);
std::shared_ptr<const oauth::CIMDFetcher> newCIMDFetcher(const config::Config& cfg);

// The tool index of "synthesize" mode and its running refresher (absent otherwise): the
// refresher polls through `client` on `executor`, and its first pass starts at once. A `seed`
// index gives the new one its content, so searches never see an empty index across a reload.
struct toolSearchParts {
  std::shared_ptr<const toolindex::Index> index;
  std::function<void()> stop;  // never empty
};
toolSearchParts newToolIndexAndRefresher(const config::Config& cfg,
                                         boost::asio::any_io_executor executor,
                                         std::shared_ptr<net::HttpClient> client,
                                         const toolindex::Index* seed = nullptr);

// The stop operation of the refresher that runs now. Thread-safe: the reload task replaces it
// while the shutdown may stop it; once stopped, a refresher handed in later is stopped at once.
class refresherHandle {
 public:
  void Replace(std::function<void()> stop);
  void Stop();

 private:
  std::mutex mu_;
  std::function<void()> stop_;
  bool stopped_ = false;
};

// Where a gateway started with --pidfile records the outcome of its last reload, so that
// `halyx reload` can report it: one JSON object, replaced whole after every reload.
std::string reloadStatusPath(const std::string& pidfile);

// What the reload task works on; everything outlives the task.
struct reloadContext {
  std::string configPath;
  std::shared_ptr<const config::Config> applied;  // touched by the reload task only
  std::atomic<std::shared_ptr<const config::Config>>* current;
  std::shared_ptr<ratelimit::Store> store;  // kept for the whole run
  boost::asio::thread_pool* blocking;
  boost::asio::thread_pool* keyChecks;  // the key store's derivations
  proxy::Handler* handler;
  net::Server* server;  // listener TLS swaps; null when TLS is off
  std::atomic<std::shared_ptr<const std::vector<std::string>>>* restartPending;
  // The protected-resource metadata document; null when it is not served.
  std::atomic<std::shared_ptr<const std::string>>* metadataDoc = nullptr;
  boost::asio::any_io_executor executor;  // the verifier's refresh and the refresher run here
  refresherHandle* refresher = nullptr;
  std::shared_ptr<net::HttpClient> refreshClient;
  // The audit writer whose sink manager a reload replaces (null: sinks are not reloaded), how
  // new managers are built, and where every manager's dropped lines are counted.
  audit::Logger* auditWriter = nullptr;
  sinks::ManagerOptions sinkOptions;
  sinks::DropLedger* sinkDrops = nullptr;
  // The reloadStatusPath of the pidfile; empty when the gateway writes none.
  std::string statusPath;
};

// Reloads on every SIGHUP, one reload at a time; any number of signals during a reload cause
// exactly one more. A failed reload changes nothing.
boost::asio::awaitable<void> reloadTask(boost::asio::signal_set& hangups, reloadContext& rc);

// The pid of a pidfile: "<decimal>" with white space around it, above zero.
base::Result<int64_t> readPidfile(const std::string& path);
// Whether `pid` is a running `halyx serve` (its executable and first argument).
base::Status checkGatewayProcess(int64_t pid);

}  // namespace halyx::cmd
