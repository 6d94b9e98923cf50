// `halyx doctor`: a preflight of everything the gateway would need, local files first, then every
// network dependency, each check with its own result.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <random>

#include "base/async.h"
#include "base/duration.h"
#include "base/files.h"
#include "base/json.h"
#include "base/time.h"
#include "base/url_mask.h"
#include "cmd/command.h"
#include "cmd/flags.h"
#include "cmd/runners.h"
#include "cmd/upstream_poll.h"
#include "config/config.h"
#include "auth/key_store.h"
#include "cmd/reload.h"
#include "oauth/verifier.h"
#include "net/http_client.h"
#include "net/pem.h"

// g++ 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames (class-specific
// operator new/delete of awaitable_frame_base) in some coroutines of this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halyx::cmd {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Shared by all checks: one or more "error" results give this status, however many there are.
constexpr int kExitDoctorFailed = 78;
// Upper bound for a single dial. The callers take the smaller of this and --timeout, so the
// default of 10 seconds still gives 5, while --timeout=2s gives 2.
constexpr auto kDialLimit = std::chrono::seconds(5);

// One line of the report. Status is one of "ok", "warning", "error" and "skipped"; finalizeDoctor
// compares these exact strings to choose the tag and the exit status, so a new value needs a
// branch there.
struct checkResult {
  std::string Name;
  std::string Status;
  std::string Message;
  std::string Duration;
};

std::string roundedMS(Clock::duration d) {
  const auto ms = std::chrono::round<std::chrono::milliseconds>(d);
  return base::FormatDuration(std::chrono::duration_cast<base::Duration>(ms));
}

// Collects results in the order the checks run, which is also the order they are printed. The
// checks report failures here and return nothing, so one failed check does not stop the next.
class results {
 public:
  void add(std::string name, std::string status, std::string message, Clock::time_point start) {
    // The duration runs from start to this call, so a check must take its start time before the
    // work it wants measured.
    list.push_back({std::move(name), std::move(status), std::move(message), roundedMS(Clock::now() - start)});
  }
  void skip(std::string name, std::string message) {
    // The fixed "0s" is the text finalizeDoctor leaves out of the plain report, so skipped lines
    // show no time.
    list.push_back({std::move(name), "skipped", std::move(message), "0s"});
  }
  std::vector<checkResult> list;
};

// ---- local checks ----

void checkTLS(const config::TLSConfig& tls, results& r) {
  // A key pair that cannot be read, matched or parsed ends the function before the client CA is
  // looked at. An expired or soon expiring certificate does not, since its result is added without
  // returning.
  auto start = Clock::now();
  auto cert = base::ReadFile(tls.CertFile);
  auto key = base::ReadFile(tls.KeyFile);
  if (!cert) return r.add("tls.keypair", "error", cert.error().message(), start);
  if (!key) return r.add("tls.keypair", "error", key.error().message(), start);
  if (auto st = net::CheckPEMKeyPair(*cert, *key); !st) {
    // A chain without any certificate block is named as such.
    if (cert->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return r.add("tls.keypair", "error", "no certificates in cert_file", start);
    }
    return r.add("tls.keypair", "error", st.error().message(), start);
  }
  auto leaf = net::ParseLeafCertificate(*cert);
  if (!leaf) return r.add("tls.keypair", "error", leaf.error().message(), start);
  // Both times are brought to whole seconds since the epoch before they are subtracted. The
  // division then drops the started day: 2,591,999 seconds left is 29 days and a warning,
  // 2,592,000 is 30 and ok.
  const int64_t now = base::Now().unix_nanos / 1'000'000'000;
  const int64_t days = (leaf->not_after_unix - now) / 3600 / 24;
  const std::time_t t = static_cast<std::time_t>(leaf->not_after_unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // gmtime_r counts years from 1900 and months from 0, hence the two corrections. The date is in
  // UTC.
  const std::string msg = fmt::format("subject={} not_after={:04}-{:02}-{:02} (in {} days)",
                                      leaf->common_name, tm.tm_year + 1900, tm.tm_mon + 1,
                                      tm.tm_mday, days);
  // Expiry is decided on seconds, not on days: a certificate that ran out an hour ago also has
  // days == 0 and would otherwise pass as a mere warning.
  if (leaf->not_after_unix < now) {
    r.add("tls.keypair", "error", "EXPIRED \u2014 " + msg, start);
  } else if (days < 30) {
    r.add("tls.keypair", "warning", msg, start);
  } else {
    r.add("tls.keypair", "ok", msg, start);
  }
  if (tls.ClientCA.empty()) return;
  // The clock restarts so that the client CA result does not include the time spent on the key
  // pair.
  start = Clock::now();
  auto ca = base::ReadFile(tls.ClientCA);
  if (!ca) return r.add("tls.client_ca", "error", ca.error().message(), start);
  // Parsed, not only counted: a damaged certificate would make every client handshake fail.
  auto n = net::CountPEMCertificates(*ca);
  if (!n) return r.add("tls.client_ca", "error", n.error().message(), start);
  // Text without any certificate block parses without an error and yields zero, so that case needs
  // its own test.
  if (*n == 0) return r.add("tls.client_ca", "error", "no PEM certificates parsed", start);
  r.add("tls.client_ca", "ok", fmt::format("{} certificate(s) in {}", *n, tls.ClientCA), start);
}

void checkAuditDir(const std::string& path, results& r) {
  const auto start = Clock::now();
  if (path.empty()) return r.add("audit.path", "error", "audit.path is empty", start);
  // Only the directory is examined, not the audit file. "/var/log/halyx/audit.jsonl" gives
  // "/var/log/halyx"; a bare "audit.jsonl" gives an empty parent, which means the current
  // directory.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    return r.add("audit.path", "error",
                 fmt::format("audit dir {}: {}", dir, base::ErrnoText(errno)), start);
  }
  if (!S_ISDIR(st.st_mode)) {
    return r.add("audit.path", "error", fmt::format("{} is not a directory", dir), start);
  }
  // A name of our own, created exclusively: an existing file (anyone's) is never touched.
  std::random_device rd;
  // The process id and a random number keep two doctor runs in the same directory from choosing
  // the same name.
  const std::string probe =
      fmt::format("{}/.halyx_doctor_probe.{}.{:08x}", dir, ::getpid(), rd());
  // Really creating a file shows what the mode bits cannot, for example a read-only mount. The
  // probe is closed and removed again at once, leaving the directory as it was.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return r.add("audit.path", "error", fmt::format("open {}: {}", probe, base::ErrnoText(errno)),
                 start);
  }
  ::close(fd);
  ::unlink(probe.c_str());
  r.add("audit.path", "ok", fmt::format("{} is writable", dir), start);
}

void checkAuthStore(const config::Config& cfg, results& r) {
  if (!cfg.Auth.Enabled) return r.skip("auth", "auth disabled");
  const auto start = Clock::now();
  std::vector<auth::KeyConfig> keys;
  for (const auto& k : cfg.Auth.Keys) keys.push_back({k.ID, k.Hash, k.Scopes, k.ExpiresAt});
  // The store is built only to learn whether it accepts the configured keys, and it is dropped on
  // return.
  auto store = auth::NewStore(keys, base::Duration::zero());
  if (!store) return r.add("auth.keys", "error", store.error().message(), start);
  r.add("auth.keys", "ok", fmt::format("{} key(s) loadable", keys.size()), start);
}

// ---- network checks ----

// Connects within `limit` and, for TLS, completes a verified handshake with `sni`.
asio::awaitable<base::Status> dialAsync(std::string host, std::string port, bool tls,
                                        Clock::duration limit) {
  // Resolver, socket, timer and the expired flag all live in this coroutine's frame, where the
  // timer handler reaches them by reference.
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  asio::ip::tcp::socket sock(ex);
  asio::steady_timer timer(ex);
  // Cancelling makes the pending operation fail with an ordinary error, so this flag is what lets
  // the code below report a timeout instead of a cancelled operation.
  bool expired = false;
  // One timer covers name resolution, connecting and the handshake together, so limit is the total
  // for the whole dial and not for each step.
  timer.expires_after(limit);
  timer.async_wait([&](boost::system::error_code ec) {
    // An error code here means the timer was cancelled because the dial had already ended, so
    // there is nothing to stop.
    if (ec) return;
    expired = true;
    resolver.cancel();
    boost::system::error_code ignored;
    sock.close(ignored);
  });
  auto [rec, endpoints] =
      co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec) {
    timer.cancel();
    co_return base::Fail(base::Error(expired ? std::string("context deadline exceeded") : rec.message()));
  }
  // Tries the resolved addresses in turn until one connects, all within the time still left on the
  // timer.
  auto [cec, ep] =
      co_await asio::async_connect(sock, endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    timer.cancel();
    co_return base::Fail(base::Error(expired ? std::string("i/o timeout") : cec.message()));
  }
  if (tls) {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths();
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    // The stream only refers to sock, so when the timer closes the socket a handshake in progress
    // fails as well.
    asio::ssl::stream<asio::ip::tcp::socket&> s(sock, ctx);
    SSL_set_tlsext_host_name(s.native_handle(), host.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(s.native_handle());
    boost::system::error_code aec;
    asio::ip::make_address(host, aec);
    if (aec) {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    }
    auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client,
                                            asio::as_tuple(asio::use_awaitable));
    if (hec) {
      timer.cancel();
      co_return base::Fail("tls: {}", expired ? std::string("i/o timeout") : hec.message());
    }
  }
  timer.cancel();
  co_return base::Ok();
}

// Blocking form for the checks, which run one after another. The connection is closed again when
// the coroutine ends; only its success matters.
base::Status dial(const std::string& host, const std::string& port, bool tls,
                  Clock::duration limit) {
  return base::RunSync(dialAsync(host, port, tls, limit));
}

// "host:port" of an authority, with the scheme's port when none is given.
std::pair<std::string, std::string> hostPort(const boost::urls::url_view& u) {
  std::string host = u.host();
  // host() keeps the brackets of an IPv6 literal, as in "[::1]", but the resolver and the
  // certificate check need the bare "::1".
  if (u.host_type() == boost::urls::host_type::ipv6) host = std::string(u.host_address());
  std::string port = u.has_port() ? std::string(u.port()) : (u.scheme() == "https" ? "443" : "80");
  return {host, port};
}

// A colon in the host can only come from an IPv6 address, which needs its brackets back: "::1" and
// "4318" give "[::1]:4318".
std::string joinHostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

void checkUpstreams(const config::Config& cfg, Clock::duration timeout, results& r) {
  if (cfg.Upstreams.empty()) {
    return r.add("upstreams", "warning", "no upstreams configured", Clock::now());
  }
  for (const auto& u : cfg.Upstreams) {
    // Each upstream is asked in turn with the full timeout, so several dead ones add up: three at
    // 10 seconds can take half a minute.
    const auto start = Clock::now();
    auto got = pingToolsList(u.URL, timeout);
    if (!got) {
      r.add("upstream." + u.Name, "error",
            fmt::format("{}: {}", base::MaskURL(u.URL), got.error().message()), start);
    } else {
      // The latency in the message is the one pingToolsList measured; the result's own duration
      // covers the whole call around it.
      r.add("upstream." + u.Name, "ok",
            fmt::format("{} \u2192 {} tools in {}", base::MaskURL(u.URL), got->tools.size(),
                        roundedMS(got->latency)),
            start);
    }
  }
}

bool isPlainHTTP(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    // tolower is undefined for negative values, so a char must first be made unsigned.
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

// Builds a verifier as serve would and waits for its key set; its refresh ends with the local
// loop.
void checkOAuth(const config::Config& cfg, Clock::duration timeout, results& r) {
  if (!cfg.Auth.OAuth.Enabled) return r.skip("oauth", "oauth disabled in config");
  const auto start = Clock::now();
  // A copy, because cfg is const and the flag is changed for this check only. It is declared
  // before ioc and therefore outlives the loop and any coroutine still suspended in it.
  config::Config forced = cfg;
  forced.Auth.Enabled = true;  // the verifier is checked even while keys are off
  asio::io_context ioc;
  // Two layers: an empty optional means the setup has not finished, while a filled one holds
  // either the verifier or the error that stopped it.
  std::optional<base::Result<std::shared_ptr<const oauth::Verifier>>> got;
  asio::co_spawn(ioc, newOAuthVerifier(forced, ioc.get_executor(), /*waitForKeys=*/true),
                 [&got](std::exception_ptr e, base::Result<std::shared_ptr<const oauth::Verifier>> v) {
                   // Turns an exception into an ordinary error result, so it reaches the report
                   // like any other failure.
                   if (e) v = base::Fail("oauth: verifier setup failed");
                   got = std::move(v);
                 });
  const auto deadline = Clock::now() + timeout;
  // Runs one handler at a time so that got is looked at after each. The loop cannot simply run
  // until it is out of work, because the verifier's refresh may keep it busy after the result is
  // there.
  while (!got && Clock::now() < deadline && ioc.run_one_until(deadline) > 0) {
  }
  if (!got) return r.add("oauth.verifier", "error", "context deadline exceeded", start);
  if (!*got) return r.add("oauth.verifier", "error", got->error().message(), start);
  std::string msg = fmt::format("issuer={} jwks={}", base::MaskURL(cfg.Auth.OAuth.Issuer),
                                base::MaskURL(cfg.Auth.OAuth.JWKSURL));
  // Loopback or explicitly allowed, a plain-http key set can still be altered on its way.
  if (isPlainHTTP(cfg.Auth.OAuth.JWKSURL)) {
    return r.add("oauth.verifier", "warning",
                 msg + " (plain http: anyone on the path can add a key and mint accepted tokens)",
                 start);
  }
  r.add("oauth.verifier", "ok", msg, start);
}

// Takes the steps in order of dependence, URL, host, TCP, then TLS for https, and stops at the
// first that fails, so the message names the layer at fault.
void dialOTLPEndpoint(const std::string& endpoint, const std::string& name, Clock::duration timeout,
                      results& r) {
  const auto start = Clock::now();
  auto parsed = boost::urls::parse_uri_reference(endpoint);
  if (!parsed) {
    return r.add(name, "error",
                 fmt::format("parse \"{}\": {}", base::MaskURL(endpoint), parsed.error().message()),
                 start);
  }
  if (parsed->host().empty()) return r.add(name, "error", "endpoint has no host", start);
  auto [host, port] = hostPort(*parsed);
  const bool tls = parsed->scheme() == "https";
  const std::string hp = joinHostPort(host, port);
  const auto limit = std::min<Clock::duration>(kDialLimit, timeout);
  if (auto st = dial(host, port, false, limit); !st) {
    return r.add(name, "error", fmt::format("tcp {}: {}", hp, st.error().message()), start);
  }
  if (tls) {
    // This opens a second connection with a time limit of its own. An https endpoint may therefore
    // take twice the limit, 10 seconds with the default timeout.
    if (auto st = dial(host, port, true, limit); !st) {
      return r.add(name, "error", fmt::format("tls {}: {}", hp, st.error().message()), start);
    }
  }
  r.add(name, "ok", fmt::format("reachable {}://{}", std::string(parsed->scheme()), hp), start);
}

void checkAuditSinks(const config::AuditConfig& audit, Clock::duration timeout, results& r) {
  if (audit.Sinks.empty()) return r.skip("audit.sinks", "no remote sinks configured");
  // Checked grouped by type, but named by the position in the file, which is where the
  // operator looks for the sink.
  std::vector<size_t> order(audit.Sinks.size());
  // Sorts positions instead of sinks, and the stable sort keeps file order within a type. For
  // webhook, kafka, webhook the order becomes 1, 0, 2, and the names are audit.sinks[1].kafka,
  // audit.sinks[0].webhook and audit.sinks[2].webhook.
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return audit.Sinks[a].Type < audit.Sinks[b].Type; });
  const auto limit = std::min<Clock::duration>(kDialLimit, timeout);
  for (const size_t i : order) {
    const auto& s = audit.Sinks[i];
    const std::string name = fmt::format("audit.sinks[{}].{}", i, s.Type);
    const auto start = Clock::now();
    if (s.Type == "s3" || s.Type == "gcs") {
      // Here "ok" says only that the sink is configured, as the message itself points out.
      r.add(name, "ok",
            fmt::format("bucket={} region={} (cloud reachability not probed)", s.Bucket, s.Region),
            start);
    } else if (s.Type == "webhook") {
      auto parsed = boost::urls::parse_uri_reference(s.URL);
      if (!parsed) {
        r.add(name, "error", parsed.error().message(), start);
        continue;
      }
      auto [host, port] = hostPort(*parsed);
      // Opens a TCP connection and nothing more, for https as well. No request is sent, so the
      // receiver gets no event from this check.
      if (auto st = dial(host, port, false, limit); !st) {
        r.add(name, "error", st.error().message(), start);
      } else {
        r.add(name, "ok", "tcp reachable " + joinHostPort(host, port), start);
      }
    } else if (s.Type == "kafka") {
      if (s.Brokers.empty()) {
        r.add(name, "error", "no brokers configured", start);
        continue;
      }
      // Brokers are dialled one after another, each with the full limit. All up is ok, some up a
      // warning, none up an error: 2 of 3 gives "2/3 brokers reachable" and a warning.
      size_t up = 0;
      for (const auto& b : s.Brokers) {
        const size_t colon = b.rfind(':');
        const std::string host = colon == std::string::npos ? b : b.substr(0, colon);
        // A broker written without a port is tried on 9092.
        const std::string port = colon == std::string::npos ? "9092" : b.substr(colon + 1);
        if (dial(host, port, false, limit)) ++up;
      }
      const std::string msg = fmt::format("{}/{} brokers reachable", up, s.Brokers.size());
      r.add(name, up == s.Brokers.size() ? "ok" : (up > 0 ? "warning" : "error"), msg, start);
    } else {
      r.add(name, "warning", "unknown sink type", start);
    }
  }
}

// ---- output ----

int finalizeDoctor(const std::vector<checkResult>& list, bool json) {
  // Only errors make the command fail; warnings and skipped checks leave the status at 0.
  const bool failed = std::any_of(list.begin(), list.end(),
                                  [](const checkResult& c) { return c.Status == "error"; });
  const int status = failed ? kExitDoctorFailed : kExitOK;
  if (json) {
    (void)emitJSON([&](base::json::Writer& w) {
      w.BeginObject();
      // The same number the process exits with, so a consumer of the JSON does not need the exit
      // status as well.
      w.Key("exit_code").Int(status);
      w.Key("results").BeginArray();
      for (const auto& c : list) {
        w.BeginObject();
        w.Key("name").String(c.Name);
        w.Key("status").String(c.Status);
        if (!c.Message.empty()) w.Key("message").String(c.Message);
        if (!c.Duration.empty()) w.Key("duration").String(c.Duration);
        w.EndObject();
      }
      w.EndArray();
      w.EndObject();
    });
    return status;
  }
  // The longest name sets the column, so all results must be collected before the first line can
  // be laid out.
  size_t width = 0;
  for (const auto& c : list) width = std::max(width, c.Name.size());
  std::string out;
  for (const auto& c : list) {
    std::string_view tag = "[?  ]";
    if (c.Status == "ok") tag = "[OK ]";
    if (c.Status == "error") tag = "[ERR]";
    if (c.Status == "warning") tag = "[WRN]";
    if (c.Status == "skipped") tag = "[-- ]";
    out += fmt::format("{} {:<{}}  {}", tag, c.Name, width, c.Message);
    if (!c.Duration.empty() && c.Duration != "0s") out += fmt::format("  ({})", c.Duration);
    out += '\n';
  }
  (void)writeStdout(out);
  // The closing hint goes to stderr, which keeps stdout to the result lines.
  if (failed) {
    (void)base::WriteAll(2, "\ndoctor: one or more checks errored \u2014 see [ERR] lines above\n");
  }
  return status;
}

// The address must be valid and, for a gateway about to start, free. Taken is only a warning:
// the gateway this configuration belongs to may be the one holding it.
void checkListen(const std::string& listen, results& r) {
  const auto start = Clock::now();
  if (auto st = config::ValidateListen(listen); !st) {
    r.add("listen", "error", st.error().message(), start);
    return;
  }
  const size_t colon = listen.rfind(':');
  std::string host = listen.substr(0, colon);
  // The last colon separates the port even in "[::1]:7332", where the host part comes out as
  // "[::1]" and loses its brackets here, because getaddrinfo expects the bare address.
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::string port = listen.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // For ":7332" the host is empty and passed as null, which together with AI_PASSIVE yields the
  // wildcard address. AI_NUMERICSERV makes the port a number and rules out a lookup by service
  // name.
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    r.add("listen", "error", fmt::format("resolve {}: {}", host, ::gai_strerror(rc)), start);
    return;
  }
  // Frees the address list on each return below. It must live until bind, which still reads the
  // address from it.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    r.add("listen", "error", fmt::format("socket: {}", base::ErrnoText(errno)), start);
    return;
  }
  // As the listener binds: a port left in TIME_WAIT by a stopped gateway is free for it.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // If bind fails, listen is not called, so errno belongs to the call that failed.
  const bool bound = ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
  // Saved at once, because close may overwrite errno. It is read only when the bind or listen
  // failed.
  const int err = errno;
  ::close(fd);
  if (bound) {
    r.add("listen", "ok", fmt::format("{} is free", listen), start);
  } else if (err == EADDRINUSE) {
    r.add("listen", "warning",
          fmt::format("{} is in use (by the gateway itself, if it is running)", listen), start);
  } else {
    r.add("listen", "error", fmt::format("bind {}: {}", listen, base::ErrnoText(err)), start);
  }
}

}  // namespace

void DeclareDoctorFlags(FlagSet& fs) {
  fs.String("config", kDefaultConfigPath, "path to config file", FlagSet::Value::kFile);
  fs.Duration("timeout", std::chrono::seconds(10), "per-check network timeout");
  fs.Bool("json", false, "emit JSON list of check results");
  fs.Bool("offline", false, "skip checks that need network (upstreams, JWKS, OTLP)");
}

// Runs the checks in a fixed order on one shared list and leaves through finalizeDoctor, except
// for bad flags, which end in a usage error before any check. Each later step needs the loaded
// configuration, so a failed load is reported as the single result.
int runDoctor(Args args) {
  FlagSet fs = silentFlagSet("doctor");
  DeclareDoctorFlags(fs);
  // These pointers are taken before Parse and read only after it succeeds.
  const std::string* configPath = fs.StringFlag("config");
  const base::Duration* timeout = fs.DurationFlag("timeout");
  const bool* json = fs.BoolFlag("json");
  const bool* offline = fs.BoolFlag("offline");
  if (auto st = fs.Parse(args); !st) return reportErr("doctor", errUsage("{}", st.error().message()));

  results r;
  auto start = Clock::now();
  auto cfg = config::Load(*configPath);
  if (!cfg) {
    r.add("config.load", "error", cfg.error().message(), start);
    return finalizeDoctor(r.list, *json);
  }
  r.add("config.load", "ok", fmt::format("parsed {}", *configPath), start);
  checkListen(cfg->Listen, r);

  if (cfg->TLS.Enabled()) {
    checkTLS(cfg->TLS, r);
  } else {
    r.skip("tls", "tls block not configured");
  }
  checkAuthStore(*cfg, r);
  checkAuditDir(cfg->Audit.Path, r);

  // The offline exit still goes through finalizeDoctor, so errors from the local checks count, and
  // one "skipped" line stands for all the network checks.
  if (*offline) {
    r.skip("network", "--offline set; network checks not run");
    return finalizeDoctor(r.list, *json);
  }
  // Each network check gets the whole --timeout of its own.
  const auto limit = std::chrono::duration_cast<Clock::duration>(*timeout);
  checkUpstreams(*cfg, limit, r);
  checkOAuth(*cfg, limit, r);
  // Reports the configured values only; nothing is contacted, which is why the start time is
  // simply now.
  if (cfg->Auth.OAuth.CIMD.Enabled) {
    r.add("oauth.cimd", "ok",
          fmt::format("enabled (timeout={}, cache_ttl={})",
                      base::FormatDuration(cfg->Auth.OAuth.CIMD.Timeout),
                      base::FormatDuration(cfg->Auth.OAuth.CIMD.CacheTTL)),
          Clock::now());
  }
  const auto& t = cfg->Telemetry;
  // One skipped line covers both exporters when neither is on; with just one enabled, the other is
  // not mentioned.
  if (!t.Customer.Enabled && !t.Operator.Enabled) {
    r.skip("telemetry", "no exporter enabled");
  } else {
    if (t.Customer.Enabled) dialOTLPEndpoint(t.Customer.Endpoint, "telemetry.customer", limit, r);
    if (t.Operator.Enabled) dialOTLPEndpoint(t.Operator.Endpoint, "telemetry.operator", limit, r);
  }
  checkAuditSinks(cfg->Audit, limit, r);
  return finalizeDoctor(r.list, *json);
}

}  // namespace halyx::cmd
