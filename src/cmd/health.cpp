// Liveness, readiness, the protected-resource metadata document, the drain and the pidfile.
#include <arpa/inet.h>
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"
#include "cmd/flags.h"
#include "cmd/serve.h"
#include "config/config.h"
#include "net/http.h"

namespace halyx::cmd {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDefaultMetadataPath = "/.well-known/oauth-protected-resource";

// Go's net.SplitHostPort: "[v6]:port", or host and port split at the only colon.
bool splitHostPort(std::string_view hostport, std::string_view& host) {
  if (hostport.starts_with('[')) {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 >= hostport.size() || hostport[end + 1] != ':') {
      return false;
    }
    host = hostport.substr(1, end - 1);
    return hostport.find_first_of("[]", end + 1) == std::string_view::npos;
  }
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = hostport.substr(0, colon);
  return host.find_first_of(":[]") == std::string_view::npos &&
         hostport.find_first_of("[]", colon) == std::string_view::npos;
}

std::string schemeFor(const config::Config& cfg) { return cfg.TLS.Enabled() ? "https" : "http"; }

}  // namespace

bool listenIsExposed(std::string_view listen) {
  std::string_view host;
  if (!splitHostPort(listen, host) || host.empty()) return true;
  if (host == "localhost") return false;
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    const uint32_t addr = ntohl(v4.s_addr);
    if (addr == 0) return true;
    return (addr >> 24) != 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return false;
    // An IPv4 address in its IPv6-mapped form counts as that IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] != 127;
    return true;
  }
  return true;
}

std::string metadataPath(const config::Config& cfg) {
  const std::string& p = cfg.Auth.OAuth.MetadataPath;
  return p.empty() ? std::string(kDefaultMetadataPath) : p;
}

namespace {

// The resource URL split into its origin (scheme and authority) and its path, query and fragment
// dropped. A URL Boost.URL refuses is split at the first "/" after the authority's start.
struct splitURL {
  std::string origin;
  std::string path;
};

splitURL splitResource(const std::string& resource) {
  auto parsed = boost::urls::parse_uri_reference(resource);
  // Boost.URL reads "host:bad/x" as an empty port followed by a rootless path; that is a bad port.
  const bool valid = parsed && parsed->has_authority() &&
                     (parsed->encoded_path().empty() || parsed->encoded_path().starts_with('/'));
  if (valid) {
    boost::urls::url u(*parsed);
    std::string path(u.encoded_path());
    u.remove_query();
    u.remove_fragment();
    u.set_encoded_path("");
    return {std::string(u.buffer()), path};
  }
  std::string_view text = resource;
  text = text.substr(0, text.find_first_of("?#"));
  const size_t scheme = text.find("://");
  const size_t slash = text.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (slash == std::string_view::npos) return {std::string(text), ""};
  return {std::string(text.substr(0, slash)), std::string(text.substr(slash))};
}

}  // namespace

// The metadata path goes between the resource's origin and its path (RFC 9728), so a public URL
// with a path prefix still names a document of its own.
std::string metadataURL(const config::Config& cfg) {
  if (!cfg.Auth.OAuth.Enabled) return "";
  const splitURL r = splitResource(publicResourceURL(cfg));
  std::string path = r.path == "/" ? std::string() : r.path;
  return r.origin + metadataPath(cfg) + path;
}

std::vector<std::string> metadataRoutes(const config::Config& cfg) {
  std::vector<std::string> out{metadataPath(cfg)};
  const splitURL r = splitResource(publicResourceURL(cfg));
  if (!r.path.empty() && r.path != "/") out.push_back(metadataPath(cfg) + r.path);
  return out;
}

std::string publicResourceURL(const config::Config& cfg) {
  if (!cfg.Auth.OAuth.PublicURL.empty()) return cfg.Auth.OAuth.PublicURL;
  return schemeFor(cfg) + "://" + cfg.Listen + "/mcp";
}

bool shouldWarnPublicURL(const config::Config& cfg) {
  return cfg.Auth.OAuth.Enabled && cfg.Auth.OAuth.PublicURL.empty() &&
         (cfg.Listen.starts_with("0.0.0.0:") || cfg.Listen.starts_with(":"));
}

std::string metadataDocument(const config::Config& cfg) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("authorization_servers").BeginArray().String(cfg.Auth.OAuth.Issuer).EndArray();
  w.Key("bearer_methods_supported").BeginArray().String("header").EndArray();
  w.Key("resource").String(publicResourceURL(cfg));
  if (!cfg.Auth.OAuth.RequiredScopes.empty()) {
    w.Key("scopes_supported").BeginArray();
    for (const auto& s : cfg.Auth.OAuth.RequiredScopes) w.String(s);
    w.EndArray();
  }
  w.EndObject();
  return w.Take() + "\n";
}

asio::awaitable<void> writeReadyz(net::ResponseWriter& w, bool draining,
                                  const std::vector<std::string>* restartPending,
                                  uint64_t droppedRecords, uint64_t auditWriteFailures,
                                  std::string_view missingKeySet) {
  if (draining) {
    w.WriteHeader(503);
    co_return;
  }
  base::json::Writer j;
  j.BeginObject();
  if (droppedRecords > 0) j.Key("audit_sink_dropped_records").Uint(droppedRecords);
  if (auditWriteFailures > 0) j.Key("audit_write_failures").Uint(auditWriteFailures);
  if (!missingKeySet.empty()) j.Key("jwks_unavailable").String(missingKeySet);
  if (restartPending != nullptr && !restartPending->empty()) {
    j.Key("restart_pending").BeginArray();
    for (const auto& f : *restartPending) j.String(f);
    j.EndArray();
  }
  j.Key("status").String("ok");
  j.EndObject();
  const std::string body = j.Take() + "\n";
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)co_await w.Write(body);
}

asio::awaitable<base::Status> drainAndShutdown(shutdowner& server, std::atomic<bool>& draining,
                                               base::Duration window, base::Duration grace) {
  draining.store(true);
  if (window > base::Duration::zero()) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(window);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return co_await server.Shutdown(std::chrono::steady_clock::now() + grace);
}

std::string stalePidHint(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return "";
  auto parsed = parseInt(base::TrimSpace(*text));
  if (!parsed) return "";
  const int64_t pid = *parsed;
  // A pid of 0 or below would probe a process group, not the recorded process.
  if (pid <= 0 || pid > INT32_MAX) return "";
  if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) return "";
  return fmt::format("existing pidfile references dead pid {} \u2014 remove {} and retry", pid,
                     path);
}

base::Status writePidfile(const std::string& path, int64_t pid) {
  auto st = base::CreateExclusive(path, fmt::format("{}\n", pid), 0644);
  if (st) return st;
  if (st.error().message().ends_with(base::ErrnoText(EEXIST))) {
    const std::string hint = stalePidHint(path);
    if (!hint.empty()) return base::Fail(base::Error(st.error().message() + " (" + hint + ")"));
  }
  return st;
}

base::Status removePidfile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return base::Fail("remove {}: {}", path, ec.message());
  return base::Ok();
}

}  // namespace halyx::cmd
