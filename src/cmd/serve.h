// The pieces of `halyx serve` that are worth testing on their own: the listener exposure check,
// the protected-resource metadata addresses and document, the readiness answer, the drain and
// graceful stop, and the pidfile.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace halyx::config {
struct Config;
struct LogConfig;
}
namespace halyx::net {
class ResponseWriter;
}

namespace halyx::cmd {

// True when `listen` ("host:port") can be reached from other hosts: an empty or unsplittable
// host, the unspecified address, any non-loopback address and any host name but "localhost".
bool listenIsExposed(std::string_view listen);

// auth.oauth.metadata_path, or the well-known path when it is empty.
std::string metadataPath(const config::Config& cfg);
// The absolute address of the metadata document the handler advertises; empty without OAuth. The
// metadata path sits between the public resource URL's origin and its path (RFC 9728).
std::string metadataURL(const config::Config& cfg);
// The paths the document is served at: the metadata path itself and, when the resource URL has a
// path, the metadata path followed by it.
std::vector<std::string> metadataRoutes(const config::Config& cfg);
// auth.oauth.public_url as written, else the scheme, listen and "/mcp".
std::string publicResourceURL(const config::Config& cfg);
// OAuth on, no public_url, and a listen address on every interface.
bool shouldWarnPublicURL(const config::Config& cfg);
// The protected-resource metadata document: compact, keys sorted, with a final line feed.
std::string metadataDocument(const config::Config& cfg);

// 503 with an empty body while draining; otherwise 200 with the readiness body, which names the
// audit records lost locally (a full disk) when there are any.
// `missingKeySet` names the token verifier's key set while it has none; that is reported, not
// failed, since API-key callers are still served.
boost::asio::awaitable<void> writeReadyz(net::ResponseWriter& w, bool draining,
                                         const std::vector<std::string>* restartPending,
                                         uint64_t droppedRecords, uint64_t auditWriteFailures = 0,
                                         std::string_view missingKeySet = {});

// What the drain needs of the HTTP server: a graceful stop with a deadline.
class shutdowner {
 public:
  virtual ~shutdowner() = default;
  virtual boost::asio::awaitable<base::Status> Shutdown(
      std::chrono::steady_clock::time_point deadline) = 0;
};

// Sets the draining flag, waits the drain window on a timer, then shuts the server down with a
// deadline of `grace` from then and returns the shutdown's result.
boost::asio::awaitable<base::Status> drainAndShutdown(shutdowner& server,
                                                      std::atomic<bool>& draining,
                                                      base::Duration window, base::Duration grace);

// Puts the configured log level and format in force (validation has checked the words).
void applyLogSettings(const config::LogConfig& cfg);

// Creates the pidfile exclusively (0644) with "<pid>\n" and returns 0, or replaces a stale one
// (its process gone, or not a running gateway) and returns the pid it named. A file naming a
// running gateway, or one that cannot be read, is refused with the creation error.
base::Result<int64_t> writePidfile(const std::string& path, int64_t pid);
// The hint for an existing pidfile whose process no longer exists; empty otherwise.
std::string stalePidHint(const std::string& path);
// Removes the pidfile; a missing file is not an error.
base::Status removePidfile(const std::string& path);

}  // namespace halyx::cmd
