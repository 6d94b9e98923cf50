// The gateway's handler for POST /mcp: input limit, authentication, body intake, envelope, span
// and audit set-up, synthesized tool answers, client-to-server policy, routing, forwarding and
// the relay of the upstream's reply (whole or as an event stream judged frame by frame). Every
// request ends in exactly one outcome with its reply, its audit record and its span attributes.
//
// The objects a reload replaces sit behind atomically swapped references; a request loads each
// once (the engine once more when an event-stream relay starts) and keeps it to its end.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "net/http.h"

namespace halyx::audit {
class Logger;
}
namespace halyx::net {
class HttpClient;
}
namespace halyx::policy {
class Engine;
struct Identity;
}
namespace halyx::telemetry {
class Tracer;
}
// Built by later packages; the handler holds them only by reference until they exist.
namespace halyx::auth {
class KeyStore;
}
namespace halyx::oauth {
class Verifier;
class CIMDFetcher;
}
namespace halyx::toolindex {
class Index;
}

namespace halyx::proxy {

class InputLimiter;
class Router;
class Upstream;

inline constexpr size_t kMaxRequestBodyBytes = 16 * 1024 * 1024;
inline constexpr size_t kMaxUpstreamBodyBytes = 16 * 1024 * 1024;

// The audit words of a client's JSON-RPC response (its answer to a request the server sent on a
// stream): forwarded to the default upstream unjudged, recorded with this action and method.
inline constexpr std::string_view kForwardResponse = "forward_response";
inline constexpr std::string_view kResponseMethod = "response";

struct HandlerOptions {
  std::shared_ptr<const policy::Engine> engine;  // required
  std::shared_ptr<audit::Logger> audit;          // required
  std::shared_ptr<telemetry::Tracer> tracer;     // absent: spans go nowhere
  std::map<std::string, std::string> upstreams;  // name -> base URL
  std::vector<config::Route> routes;
  std::string defaultUpstream;
  std::shared_ptr<const auth::KeyStore> authStore;
  std::string authHeader;
  std::string authScheme;
  bool authSchemeSet = false;
  std::shared_ptr<const InputLimiter> inputLimiter;
  std::shared_ptr<const oauth::Verifier> oauthVerifier;
  std::shared_ptr<const oauth::CIMDFetcher> cimd;
  std::string metadataURL;
  std::shared_ptr<const toolindex::Index> toolIndex;
  std::string toolSearchMode;
  int64_t toolSearchMax = 0;
  int64_t sseMaxFrameBytes = 0;
  // Bounds on the request body bytes held in memory at once, in all and per client address;
  // 0 takes the defaults (256 MiB, 32 MiB). A body that does not fit gets 503 "busy".
  int64_t maxBufferedBodyBytes = 0;
  int64_t maxBufferedBodyBytesPerClient = 0;
  // Browser protection. A request whose Origin is neither the gateway's own (the request's
  // scheme and Host, or publicURL's origin) nor one of allowedOrigins is refused with 403
  // "origin_not_allowed"; with loopbackOnly (the gateway listens on loopback) so is a request
  // whose Host is not a loopback name or address nor publicURL's host, which stops a DNS name
  // rebound to 127.0.0.1 from reaching it.
  std::vector<std::string> allowedOrigins;
  std::string publicURL;
  bool loopbackOnly = false;
  // The one upstream client of the process; absent: the handler makes one with the upstream
  // settings (60 s exchange, 5 s connect, 30 s for reply headers, pooled).
  std::shared_ptr<net::HttpClient> upstreamClient;
  // Where forwarded messages go, when given; upstreamClient is then not used.
  std::shared_ptr<Upstream> upstream;
};

class Handler {
 public:
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  boost::asio::awaitable<void> ServeHTTP(net::ResponseWriter& w, net::Request& req) const;
  // A net::Handler calling ServeHTTP; the handler must outlive it.
  net::Handler AsHTTPHandler() const;

  void SwapEngine(std::shared_ptr<const policy::Engine> engine);
  void SwapAuthStore(std::shared_ptr<const auth::KeyStore> store);
  void SwapOAuthVerifier(std::shared_ptr<const oauth::Verifier> verifier);
  void SwapCIMDFetcher(std::shared_ptr<const oauth::CIMDFetcher> fetcher);
  void SwapInputLimiter(std::shared_ptr<const InputLimiter> limiter);
  void SwapToolIndex(std::shared_ptr<const toolindex::Index> index);
  // The tool index loaded now (absent outside "synthesize" mode).
  std::shared_ptr<const toolindex::Index> toolIndex() const;
  // Writes the forwarding-failure counts held back longer than their interval; called
  // periodically, so a burst that ends is still counted in full.
  void FlushFailureLog() const;
  // The token verifier loaded now (absent without OAuth).
  std::shared_ptr<const oauth::Verifier> oauthVerifier() const;

  const std::string& authHeader() const { return authHeader_; }
  const std::string& authScheme() const { return authScheme_; }

  struct Impl;

 private:
  friend std::shared_ptr<Handler> NewHandler(HandlerOptions opts);
  Handler();

  std::string authHeader_;
  std::string authScheme_;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<Handler> NewHandler(HandlerOptions opts);

// The client-address key of the input limit and of anonymous principals: the host part of the
// remote address; the whole address when no non-empty host splits off; "unknown-client" when
// the address is empty.
std::string rateLimitIdentity(std::string_view remoteAddr);

// Whether a Content-Type names an event stream (parameters ignored, case-insensitive).
bool isEventStream(std::string_view contentType);

}  // namespace halyx::proxy
