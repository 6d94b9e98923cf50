// Hot reload of a running gateway: what a SIGHUP rebuilds and swaps, the settings that need a
// restart, and the pidfile the `reload` command reads.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace halyx::net {
class Server;
}
namespace halyx::proxy {
class Handler;
}
namespace halyx::ratelimit {
class Store;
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

// What the reload task works on; everything outlives the task.
struct reloadContext {
  std::string configPath;
  std::shared_ptr<const config::Config> applied;  // touched by the reload task only
  std::atomic<std::shared_ptr<const config::Config>>* current;
  std::shared_ptr<ratelimit::Store> store;  // kept for the whole run
  boost::asio::thread_pool* blocking;
  proxy::Handler* handler;
  net::Server* server;  // listener TLS swaps; null when TLS is off
  std::atomic<std::shared_ptr<const std::vector<std::string>>>* restartPending;
};

// Reloads on every SIGHUP, one reload at a time; any number of signals during a reload cause
// exactly one more. A failed reload changes nothing.
boost::asio::awaitable<void> reloadTask(boost::asio::signal_set& hangups, reloadContext& rc);

// The pid of a pidfile: "<decimal>" with white space around it, above zero.
base::Result<int64_t> readPidfile(const std::string& path);
// Whether `pid` is a running `halyx serve` (its executable and first argument).
base::Status checkGatewayProcess(int64_t pid);

}  // namespace halyx::cmd
