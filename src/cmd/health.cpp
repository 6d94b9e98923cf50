// Liveness, readiness, the protected-resource metadata document, the drain and the pidfile.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "cmd/reload.h"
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

namespace {

// The pid a pidfile names when no running gateway holds it: the process is gone (or a zombie),
// is this very process (a container restarted under the same pid), or is another program that
// reused the pid. 0 otherwise, also for a file not (yet) holding a pid: a start may be writing it.
int64_t stalePid(std::string_view text, int64_t self) {
  auto parsed = parseInt(base::TrimSpace(text));
  if (!parsed || *parsed <= 0 || *parsed > INT32_MAX) return 0;
  const int64_t pid = *parsed;
  if (pid == self) return pid;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH ? pid : 0;
  return checkGatewayProcess(pid) ? 0 : pid;
}

// An exclusive lock on a directory, so that starts replacing a stale pidfile there take turns.
class dirLock {
 public:
  explicit dirLock(const std::string& file) {
    std::filesystem::path dir = std::filesystem::path(file).parent_path();
    if (dir.empty()) dir = ".";
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      err_ = errno;
      return;
    }
    int rc;
    do {
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) err_ = errno;
  }
  ~dirLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  dirLock(const dirLock&) = delete;
  dirLock& operator=(const dirLock&) = delete;
  int err() const { return err_; }

 private:
  int fd_ = -1;
  int err_ = 0;
};

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

base::Result<int64_t> writePidfile(const std::string& path, int64_t pid) {
  const std::string content = fmt::format("{}\n", pid);
  auto st = base::CreateExclusive(path, content, 0644);
  if (st) return 0;
  if (!st.error().message().ends_with(base::ErrnoText(EEXIST))) return base::Fail(st.error());
  auto refuse = [&](std::string_view why = {}) -> base::Result<int64_t> {
    std::string msg = st.error().message();
    if (!why.empty()) {
      msg += fmt::format(" ({})", why);
    } else if (const std::string hint = stalePidHint(path); !hint.empty()) {
      msg += " (" + hint + ")";
    }
    return base::Fail(base::Error(std::move(msg)));
  };

  // Under the lock no other replacer can swap the file between the check and the removal, and a
  // plain start can only create it after the removal: then our creation fails and we refuse.
  dirLock lock(path);
  if (lock.err() != 0) return refuse();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refuse();
  struct stat held {};
  std::string text;
  const bool read = ::fstat(fd, &held) == 0 && [&] {
    char buf[64];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 256) text.append(buf, n);
    return n == 0;
  }();
  ::close(fd);
  const int64_t stale = read ? stalePid(text, pid) : 0;
  if (stale == 0) return refuse();
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0 || !sameFile(held, now)) {
    return refuse("it changed while checked");
  }
  if (::unlink(path.c_str()) != 0) return refuse();
  if (auto again = base::CreateExclusive(path, content, 0644); !again) {
    return base::Fail(base::Wrap(again.error(), "replace stale pidfile: %w"));
  }
  return stale;
}

base::Status removePidfile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return base::Fail("remove {}: {}", path, ec.message());
  return base::Ok();
}

}  // namespace halyx::cmd
