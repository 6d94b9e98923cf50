/*
 * Checks a loaded Config and completes it with defaults. Config::Validate calls the section
 * functions in a fixed order and returns the first error, with callers adding the position or key
 * name to messages from below. Functions that take a non-const reference also write: they replace
 * unset values and expand environment variables in webhook headers, so the Config is complete only
 * after Validate succeeds. Some checks reach outside the Config and read PEM files or the
 * environment. ExpandEnv and ValidateListen can also be used on their own.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "net/client_addr.h"

#include "base/files.h"
#include "base/glob.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/url_mask.h"
#include "config/config.h"
#include "keyhash/hash.h"
#include "net/origin.h"
#include "net/pem.h"

namespace halyx::config {
namespace {

using base::Fail;
using base::Status;

// Returns null both for an empty name and for an unset variable, so callers need one test. The
// text belongs to the process environment and must not be freed.
const char* env(const std::string& name) {
  if (name.empty()) return nullptr;
  return std::getenv(name.c_str());
}

// One-character shell parameters. A digit stands alone, so "$12" is the variable "1" followed by
// the text "2".
bool isShellSpecial(char c) {
  return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-' ||
         (c >= '0' && c <= '9');
}

bool isAlnumUnderscore(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The variable name after a "$" and the bytes it spans; an empty name with a non-zero width is
// malformed syntax whose bytes are dropped.
std::pair<std::string_view, size_t> shellName(std::string_view s) {
  // `s` must not be empty; ExpandEnv ensures this by skipping a "$" at the end of the text. For
  // "{HOME}/x" the result is "HOME" with width 6, both braces counted.
  if (s[0] == '{') {
    if (s.size() > 2 && isShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        // "{}" holds no name, so both of its bytes are reported as malformed.
        if (i == 1) return {{}, 2};
        return {s.substr(1, i - 1), i + 1};
      }
    }
    // Without a closing brace only the "{" is dropped: "${abc" comes out as "abc".
    return {{}, 1};
  }
  if (isShellSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && isAlnumUnderscore(s[i])) ++i;
  // With no name character after the "$", as in "$.", the width is 0, which tells ExpandEnv to
  // keep the "$" as text.
  return {s.substr(0, i), i};
}

// Splits "host:port" the way the Kafka client expects, IPv6 hosts in brackets.
bool splitHostPort(std::string_view hp, std::string_view& host, std::string_view& port) {
  // In "[::1]:9092" the last colon is at 5 and the bracket closes at 4, so the host is "::1" and
  // the port "9092". Either part may come back empty and the port may be non-numeric, so callers
  // check both. The views point into `hp` and count only when the result is true.
  if (hp.empty()) return false;
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return false;
    host = hp.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    host = hp.substr(0, colon);
    // A second colon means an IPv6 address without brackets, where "::1:9092" could be split in
    // more than one way.
    if (host.find(':') != std::string_view::npos) return false;
    if (host.find_first_of("[]") != std::string_view::npos) return false;
  }
  port = hp.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return false;
  return true;
}

// Holds its own copies, so a result stays valid after the parsed text is gone.
struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // without port; brackets kept for IPv6
};

base::Result<ParsedURL> parseURL(std::string_view raw) {
  // A URI reference may be relative, so "hooks/x" parses with an empty scheme and host. Callers
  // must test both parts themselves.
  auto r = boost::urls::parse_uri_reference(boost::urls::string_view(raw.data(), raw.size()));
  if (!r) {
    // The URL is quoted through MaskURL, since this message can end up in a log.
    return Fail("parse {}: malformed URL ({})", base::Quote(base::MaskURL(raw)),
                r.error().message());
  }
  if (r->has_authority()) {
    // Boost.URL reads "http://h:abc" as host "h" with path "abc"; check the port in the text.
    size_t start = raw.find("//");
    // An authority in the parsed result means the text has a "//", so `start` is valid here.
    std::string_view authority = raw.substr(start + 2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Cuts off user information: "user:pw@h:80" leaves "h:80". Without an "@", rfind gives npos,
    // and npos + 1 wraps to 0, which keeps the whole authority.
    std::string_view hostport = authority.substr(authority.rfind('@') + 1);
    // An IPv6 host has colons of its own, so its port is looked for after the closing bracket. In
    // "[::1]:80" the match is at 4, and the find below moves on to the colon at 5.
    size_t colon = hostport.starts_with('[') ? hostport.find("]:") : hostport.find(':');
    if (colon != std::string_view::npos) {
      std::string_view port = hostport.substr(hostport.find(':', colon));
      // The search starts at 1 to skip the colon. For ":abc" it stops at "a" and fails; a bare ":"
      // with no port passes.
      if (port.find_first_not_of("0123456789", 1) != std::string_view::npos) {
        return Fail("parse {}: invalid port {} after host", base::Quote(base::MaskURL(raw)),
                    base::Quote(port));
      }
    }
  }
  ParsedURL u;
  std::string_view scheme(r->scheme().data(), r->scheme().size());
  u.scheme.reserve(scheme.size());
  for (char c : scheme)
    u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (r->has_authority()) {
    auto h = r->encoded_host();
    u.host.assign(h.data(), h.size());
  }
  return u;
}

// ---- PEM files of sink TLS
// -----------------------------------------------------------------------

Status loadKeyPair(const std::string& cert_file, const std::string& key_file) {
  // Both files are read on each validation, so the result depends on the file system at that
  // moment.
  auto cert_pem = base::ReadFile(cert_file);
  if (!cert_pem) return Fail(cert_pem.error());
  auto key_pem = base::ReadFile(key_file);
  if (!key_pem) return Fail(key_pem.error());
  return net::CheckPEMKeyPair(*cert_pem, *key_pem);
}

Status validateSinkTLS(const SinkTLSConfig& t) {
  // The certificate and its key come as a pair: both set, or neither. The messages start at "tls."
  // because validateAudit puts the sink's position in front.
  if (!t.KeyFile.empty() && t.CertFile.empty()) {
    return Fail("tls.cert_file is required when tls.key_file is set");
  }
  if (!t.CertFile.empty() && !t.KeyFile.empty()) {
    if (auto st = loadKeyPair(t.CertFile, t.KeyFile); !st) {
      return Fail(base::Wrap(st.error(), "tls client key pair: %w"));
    }
  }
  if (!t.CertFile.empty() && t.KeyFile.empty()) {
    return Fail("tls.key_file is required when tls.cert_file is set");
  }
  if (!t.CAFile.empty()) {
    auto pem = base::ReadFile(t.CAFile);
    if (!pem) return Fail(base::Wrap(pem.error(), "tls.ca_file: %w"));
    // A readable file without a single certificate is refused here instead of leaving an empty set
    // of trusted roots.
    if (net::ParsePEMCertificates(*pem).empty()) {
      return Fail("tls.ca_file must contain at least one PEM certificate");
    }
  }
  return base::Ok();
}

// ---- Sections
// ------------------------------------------------------------------------------------

bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  // The match is exact and case-sensitive. Callers put "" in the list where an unset value is
  // allowed.
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

Status validateTLS(const TLSConfig& t) {
  if (!t.Enabled()) return base::Ok();
  if (!t.KeyFile.empty() && t.CertFile.empty()) {
    return Fail("tls.cert_file is required when tls.key_file is set");
  }
  if (!t.CertFile.empty() && t.KeyFile.empty()) {
    return Fail("tls.key_file is required when tls.cert_file is set");
  }
  // The two checks above leave the certificate and key both set or both empty, so this catches a
  // client CA without a server pair.
  if (!t.ClientCA.empty() && (t.CertFile.empty() || t.KeyFile.empty())) {
    return Fail("tls.client_ca requires tls.cert_file and tls.key_file");
  }
  return base::Ok();
}

Status validateInputRateLimit(const InputRateLimitConfig& r) {
  // The values of a disabled limiter are not looked at, so they may be left at zero.
  if (!r.Enabled) return base::Ok();
  // Written as "not greater than" so that NaN is refused too.
  if (!(r.RequestsPerSecond > 0)) {
    return Fail("input_rate_limit.requests_per_second must be > 0 when enabled");
  }
  if (r.Burst <= 0) return Fail("input_rate_limit.burst must be > 0 when enabled");
  return base::Ok();
}

// Takes a mutable reference because a zero grace period becomes 30 seconds. The drain window has
// no default here and stays zero.
Status validateShutdown(ShutdownConfig& s) {
  if (s.Grace.count() < 0) return Fail("shutdown.grace must not be negative");
  if (s.DrainSignalWindow.count() < 0)
    return Fail("shutdown.drain_signal_window must not be negative");
  if (s.Grace.count() == 0) s.Grace = std::chrono::seconds(30);
  return base::Ok();
}

Status validateServer(ServerConfig& s) {
  // Entries are parsed one at a time so that the error can name the position of the bad one.
  for (size_t i = 0; i < s.TrustedProxies.size(); ++i) {
    if (auto r = net::IPRanges::Parse({s.TrustedProxies[i]}); !r) {
      return Fail("server.trusted_proxies[{}]: {}", i, r.error().message());
    }
  }
  if (s.ProxyProtocol && s.TrustedProxies.empty()) {
    return Fail("server.proxy_protocol requires server.trusted_proxies");
  }
  constexpr int64_t kTotal = int64_t{256} << 20;
  constexpr int64_t kPerClient = int64_t{32} << 20;
  // The flag separates an explicit 0, which is an error, from an absent key, which takes the
  // default further down.
  if (s.MaxBufferedBodyBytesSet && s.MaxBufferedBodyBytes <= 0) {
    return Fail("server.max_buffered_body_bytes must be > 0");
  }
  if (s.IOThreads < 0 || s.IOThreads > 1024) {
    return Fail("server.io_threads must be from 0 (one per usable CPU) to 1024");
  }
  if (s.MaxBufferedBodyBytesPerClientSet && s.MaxBufferedBodyBytesPerClient <= 0) {
    return Fail("server.max_buffered_body_bytes_per_client must be > 0");
  }
  // The total must be settled before the per-client default, which is computed from it. The flags
  // stay false, so the renderer can still tell a default from a written value.
  if (!s.MaxBufferedBodyBytesSet) s.MaxBufferedBodyBytes = kTotal;
  if (!s.MaxBufferedBodyBytesPerClientSet) {
    // The smaller value wins: with a total of 10 MiB and no per-client key, the per-client limit
    // becomes 10 MiB instead of failing the check below with 32 MiB.
    s.MaxBufferedBodyBytesPerClient = std::min(kPerClient, s.MaxBufferedBodyBytes);
  }
  if (s.MaxBufferedBodyBytesPerClient > s.MaxBufferedBodyBytes) {
    return Fail("server.max_buffered_body_bytes_per_client must be <= "
                "server.max_buffered_body_bytes");
  }
  return base::Ok();
}

Status validateLog(const LogConfig& l) {
  // An empty level or format passes and is left empty; no default is written here.
  if (!l.Level.empty() && !base::log::ParseLevel(l.Level)) {
    return Fail("log.level invalid value {} (want debug, info, warn or error)", base::Quote(l.Level));
  }
  if (!l.Format.empty() && !base::log::ParseFormat(l.Format)) {
    return Fail("log.format invalid value {} (want text or json)", base::Quote(l.Format));
  }
  return base::Ok();
}

Status validateMetrics(const MetricsConfig& m, std::string_view listen) {
  // Without an address of its own there is nothing to check.
  if (m.Listen.empty()) return base::Ok();
  const size_t colon = m.Listen.rfind(':');
  // The last colon separates the port, even if the host contains colons. Text that ends in the
  // colon has no port and is refused.
  if (colon == std::string::npos || colon + 1 == m.Listen.size()) {
    return Fail("metrics.listen must be host:port, got {}", base::Quote(m.Listen));
  }
  const std::string_view port = std::string_view(m.Listen).substr(colon + 1);
  int n = 0;
  for (char ch : port) {
    // Testing `n` before it grows keeps the sum within int: at most 65535 * 10 + 9 = 655359 is
    // reached before the next digit is refused.
    if (ch < '0' || ch > '9' || n > 65535) return Fail("metrics.listen has an invalid port");
    n = n * 10 + (ch - '0');
  }
  // Catches port 0 and a five- or six-digit number whose last digit went past the limit after the
  // test in the loop.
  if (n < 1 || n > 65535) return Fail("metrics.listen has an invalid port");
  if (m.Listen == listen) return Fail("metrics.listen must differ from listen");
  return base::Ok();
}

Status validateRateLimitStore(const RateLimitStoreConfig& r) {
  // The in-memory store uses none of the other settings, so they are not checked.
  if (r.Type.empty() || r.Type == "in_memory") return base::Ok();
  if (r.Type == "redis") {
    if (r.URL.empty()) return Fail("rate_limit_store.url is required when type is redis");
    if (r.OperationTimeout.count() < 0) {
      return Fail("rate_limit_store.operation_timeout must not be negative");
    }
    if (!r.Cluster && !r.ClusterNodes.empty()) {
      return Fail("rate_limit_store.cluster_nodes needs rate_limit_store.cluster: true");
    }
    for (size_t i = 0; i < r.ClusterNodes.size(); ++i) {
      std::string_view host, port;
      int p = 0;
      // The split must come first, as it sets `host` and `port`. Comparing the end pointer refuses
      // trailing text such as "63x". For a number too large for int, from_chars consumes the
      // digits but leaves `p` at 0, so the range test refuses it.
      bool ok = splitHostPort(r.ClusterNodes[i], host, port) && !host.empty() &&
                std::from_chars(port.data(), port.data() + port.size(), p).ptr ==
                    port.data() + port.size() &&
                !port.empty() && p >= 1 && p <= 65535;
      if (!ok) {
        return Fail("rate_limit_store.cluster_nodes[{}] invalid value {} (want host:port)", i,
                    base::Quote(r.ClusterNodes[i]));
      }
    }
    return base::Ok();
  }
  return Fail("rate_limit_store.type invalid value {} (want in_memory or redis)",
              base::Quote(r.Type));
}

Status validateOAuth(const OAuthConfig& o) {
  // Called from validateAuth only when OAuth is enabled, which is why the issuer, audience and key
  // set URL are mandatory here.
  if (o.Issuer.empty()) return Fail("auth.oauth.issuer required when oauth enabled");
  if (auto st = validateHTTPURL(o.Issuer); !st)
    return Fail(base::Wrap(st.error(), "auth.oauth.issuer: %w"));
  if (o.Audience.empty()) return Fail("auth.oauth.audience required when oauth enabled");
  if (o.JWKSURL.empty()) return Fail("auth.oauth.jwks_url required when oauth enabled");
  if (auto st = validateHTTPURL(o.JWKSURL); !st)
    return Fail(base::Wrap(st.error(), "auth.oauth.jwks_url: %w"));
  // Anyone on the path of a plain-http key set could add a key and mint accepted tokens.
  if (auto u = parseURL(o.JWKSURL); u && u->scheme == "http" && !o.AllowInsecure) {
    // parseURL lowers the scheme but keeps the host as written, so "LOCALHOST" has to be folded
    // before the loopback test. An IPv6 host arrives with its brackets.
    std::string host = u->host;
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!net::IsLoopbackHost(host)) {
      return Fail(
          "auth.oauth.jwks_url http requires allow_insecure: true unless the host is loopback");
    }
  }
  // Optional, so only a value that is set has to be an http or https URL.
  if (!o.PublicURL.empty()) {
    if (auto st = validateHTTPURL(o.PublicURL); !st) {
      return Fail(base::Wrap(st.error(), "auth.oauth.public_url: %w"));
    }
  }
  return base::Ok();
}

// The limit is inclusive: 1024 keys pass and 1025 are refused.
constexpr size_t kMaxAuthKeys = 1024;
constexpr int64_t kMaxKeyCheckParallel = 64;

// Zeros take the store's defaults. The memory bound must let every key's derivation run.
Status validateKeyChecks(const AuthConfig& a) {
  // Runs after validateAuth has parsed each key's hash, and the loop at the end relies on that.
  const KeyChecksConfig& k = a.KeyChecks;
  if (k.MaxParallel < 0 || k.MaxParallel > kMaxKeyCheckParallel) {
    return Fail("auth.key_checks.max_parallel must be within 0..{} (got {})", kMaxKeyCheckParallel,
                k.MaxParallel);
  }
  if (k.MaxMemoryMB < 0) return Fail("auth.key_checks.max_memory_mb must be >= 0");
  // The negated comparison refuses NaN, and isfinite refuses infinity, which would pass the first
  // test.
  if (!(k.PerClientPerSecond >= 0) || !std::isfinite(k.PerClientPerSecond)) {
    return Fail("auth.key_checks.per_client_per_second must be >= 0");
  }
  if (k.PerClientBurst < 0) return Fail("auth.key_checks.per_client_burst must be >= 0");
  // Zero means no bound was given, so there is nothing to compare the keys against.
  if (k.MaxMemoryMB == 0) return base::Ok();
  for (const AuthKey& key : a.Keys) {
    // The result is used without a test because validateAuth has already returned an error for a
    // hash that does not parse. Calling this function earlier would break that.
    auto h = keyhash::ParseBoundedHash(key.Hash);
    // Rounds up to whole MB: a memory value of 65536 gives 64, and 65537 gives 65. Widening before
    // the addition avoids overflow near the top of a narrower type.
    const int64_t needMB = (static_cast<int64_t>(h->memory) + 1023) / 1024;
    if (needMB > k.MaxMemoryMB) {
      return Fail("auth.key_checks.max_memory_mb {} is below the {} MB that key {} needs",
                  k.MaxMemoryMB, needMB, base::Quote(key.ID));
    }
  }
  return base::Ok();
}

Status validateAuth(const AuthConfig& a, base::Time now) {
  // Comes before the early return below; otherwise OAuth switched on under disabled authentication
  // would be accepted and silently do nothing.
  if (a.OAuth.Enabled && !a.Enabled) {
    return Fail("auth.enabled must be true when auth.oauth.enabled is true");
  }
  if (!a.Enabled) return base::Ok();
  // OAuth alone is enough, so an empty key list is an error only when no other way to authenticate
  // is enabled.
  if (a.Keys.empty() && !a.OAuth.Enabled) {
    return Fail("auth.keys must be non-empty when auth.enabled is true");
  }
  if (a.Keys.size() > kMaxAuthKeys) {
    return Fail("auth.keys must not exceed {} entries (got {})", kMaxAuthKeys, a.Keys.size());
  }
  // The views point into `a.Keys`, which is not changed while the set is alive.
  std::set<std::string_view> ids;
  for (size_t i = 0; i < a.Keys.size(); ++i) {
    const AuthKey& k = a.Keys[i];
    if (k.ID.empty()) return Fail("auth.keys[{}].id is required", i);
    if (!ids.insert(k.ID).second) return Fail("duplicate auth key id {}", base::Quote(k.ID));
    if (auto h = keyhash::ParseBoundedHash(k.Hash); !h) {
      return Fail(base::Wrap(h.error(), fmt::format("auth.keys[{}].hash: %w", i)));
    }
    // An expired key only logs a warning and the configuration still loads. `now` comes from the
    // caller, so the outcome does not depend on reading the clock here.
    if (!k.ExpiresAt.IsZero() && k.ExpiresAt.Before(now)) {
      base::log::Warn("auth key is expired at config load",
                      {{"id", k.ID}, {"expires_at", k.ExpiresAt}});
    }
  }
  // Must follow the loop above, since it uses the hashes that the loop has proved to be parsable.
  if (auto st = validateKeyChecks(a); !st) return st;
  if (a.OAuth.Enabled) return validateOAuth(a.OAuth);
  return base::Ok();
}

// The messages name no sink; validateAudit adds "audit.sinks[i]: " in front of them.
Status validateKafkaSink(const AuditSink& s) {
  if (s.Brokers.empty()) return Fail("brokers must be non-empty");
  for (size_t i = 0; i < s.Brokers.size(); ++i) {
    std::string_view host, port;
    // splitHostPort accepts an empty host or port, so both are tested here. The port is not parsed
    // as a number.
    if (!splitHostPort(s.Brokers[i], host, port) || host.empty() || port.empty()) {
      return Fail("brokers[{}] must be host:port", i);
    }
  }
  if (s.Topic.empty()) return Fail("topic is required");
  if (s.Topic.find_first_of(" \t\r\n") != std::string::npos) {
    return Fail("topic must not contain whitespace");
  }
  // The empty string in these lists means the setting was not given; it is kept, not replaced by a
  // default.
  if (!oneOf(s.PartitionStrategy, {"", "round_robin", "hash", "sticky"})) {
    return Fail("partition_strategy must be round_robin, hash, or sticky");
  }
  if (!oneOf(s.PartitionKey,
             {"", "session_id", "auth_key_id", "tool_name", "method", "request_id"})) {
    return Fail("partition_key must be session_id, auth_key_id, tool_name, method, or request_id");
  }
  if (!oneOf(s.Acks, {"", "0", "1", "all"})) return Fail("acks must be 0, 1, or all");
  if (!oneOf(s.Compression, {"", "none", "gzip", "snappy", "lz4", "zstd"})) {
    return Fail("compression must be none, gzip, snappy, lz4, or zstd");
  }
  if (auto st = validateSinkTLS(s.SinkTLS); !st) return st;
  if (!oneOf(s.SASL.Mechanism, {"", "plain", "scram-sha-256", "scram-sha-512"})) {
    return Fail("sasl.mechanism must be plain, scram-sha-256, or scram-sha-512");
  }
  // An unset, empty or unnamed variable only logs a warning. The log entry carries the variable's
  // name, not its value.
  if (!s.SASL.Mechanism.empty()) {
    const char* user = env(s.SASL.UsernameEnv);
    if (user == nullptr || *user == '\0') {
      base::log::Warn("kafka sasl username env var is empty at config load",
                      {{"env", s.SASL.UsernameEnv}});
    }
    const char* pass = env(s.SASL.PasswordEnv);
    if (pass == nullptr || *pass == '\0') {
      base::log::Warn("kafka sasl password env var is empty at config load",
                      {{"env", s.SASL.PasswordEnv}});
    }
  }
  return base::Ok();
}

// Takes a mutable sink because it fills in the method and expands the headers.
Status validateWebhookSink(AuditSink& s) {
  auto u = parseURL(s.URL);
  if (!u) return Fail(base::Wrap(u.error(), "url: %w"));
  // A relative reference such as "hooks/x" gets through parseURL, so the missing parts are caught
  // here.
  if (u->scheme.empty() || u->host.empty()) return Fail("url must include scheme and host");
  if (u->scheme == "http" && !s.AllowInsecure)
    return Fail("webhook http requires allow_insecure: true");
  if (u->scheme != "http" && u->scheme != "https") return Fail("url scheme must be http or https");
  // The default is filled in before the check, so an unset method becomes POST and passes.
  if (s.Method.empty()) s.Method = "POST";
  if (s.Method != "POST" && s.Method != "PUT") return Fail("method must be POST or PUT");
  if (s.FlushBatchLines < 0 || s.FlushBatchBytes < 0)
    return Fail("flush batch limits must be positive");
  if (!oneOf(s.Retry.Backoff, {"", "linear", "exponential"})) {
    return Fail("retry.backoff must be linear or exponential");
  }
  // Expands in place: with TOKEN set to "abc", "Bearer $TOKEN" becomes "Bearer abc". The Config
  // then holds the real value, and a second Validate on it would expand any "$" that came from the
  // environment.
  for (auto& [name, value] : s.Headers) value = ExpandEnv(value);
  return validateSinkTLS(s.SinkTLS);
}

Status validateAudit(AuditConfig& a) {
  if (a.Path.empty()) return Fail("audit.path is required");
  if (a.MaxSizeMB < 0) return Fail("audit.max_size_mb must be >= 0");
  // The default replaces 0 after negative sizes are refused, so a validated configuration has a
  // size of at least 1.
  if (a.MaxSizeMB == 0) a.MaxSizeMB = 100;
  if (a.MaxBackups < 0) return Fail("audit.max_backups must be >= 0");
  if (a.MaxAge.count() < 0) return Fail("audit.max_age must be >= 0");
  // A plain bool cannot tell false from unset, so the separate flag decides: compression is on
  // unless the file says otherwise.
  if (!a.CompressRotatedSet) a.CompressRotated = true;
  for (size_t i = 0; i < a.Sinks.size(); ++i) {
    AuditSink& s = a.Sinks[i];
    if (s.Type == "s3") {
      if (s.Bucket.empty()) return Fail("audit.sinks[{}].bucket is required", i);
      if (s.Region.empty()) return Fail("audit.sinks[{}].region is required", i);
      // Fills in the retention only for a locked bucket with no period given. A period without the
      // lock is left as it was.
      if (s.ObjectLock && s.RetentionDays == 0) s.RetentionDays = 2555;
    } else if (s.Type == "gcs") {
      if (s.Bucket.empty()) return Fail("audit.sinks[{}].bucket is required", i);
    } else if (s.Type == "kafka") {
      if (auto st = validateKafkaSink(s); !st) {
        return Fail(base::Wrap(st.error(), fmt::format("audit.sinks[{}]: %w", i)));
      }
    } else if (s.Type == "webhook") {
      if (auto st = validateWebhookSink(s); !st) {
        return Fail(base::Wrap(st.error(), fmt::format("audit.sinks[{}]: %w", i)));
      }
    } else {
      // An empty type ends up here too, so each sink must name one of the four types.
      return Fail("audit.sinks[{}].type invalid value {}", i, base::Quote(s.Type));
    }
  }
  return base::Ok();
}

Status validatePolicy(const PolicyConfig& p) {
  // An empty action is accepted and left empty for the code that applies the policy.
  if (!p.DefaultAction.empty() && p.DefaultAction != "allow" && p.DefaultAction != "deny") {
    return Fail("policy.default_action invalid value {}", base::Quote(p.DefaultAction));
  }
  std::set<std::string_view> ids;
  for (size_t i = 0; i < p.Rules.size(); ++i) {
    const Rule& r = p.Rules[i];
    if (r.ID.empty()) return Fail("policy.rules[{}].id is required", i);
    // Ids are compared exactly, so "a" and "A" are two different rules.
    if (!ids.insert(r.ID).second) return Fail("duplicate policy rule id {}", base::Quote(r.ID));
    if (!oneOf(r.Action, {"deny", "allow", "redact", "strip_app", "rate_limit"})) {
      return Fail("policy.rules[{}] invalid action {}", i, base::Quote(r.Action));
    }
    if (auto st = validateMatch(r.When); !st) {
      return Fail(base::Wrap(st.error(), fmt::format("policy.rules[{}].when: %w", i)));
    }
    // The redaction list is examined only for rules whose action uses it; other rules skip the
    // loop below.
    if (r.Action != "redact") continue;
    for (size_t j = 0; j < r.Redact.size(); ++j) {
      if (!r.Redact[j].JSONPath.empty()) {
        return Fail(
            "policy.rules[{}].redact[{}]: jsonpath scoping is reserved for v1.1; remove the field "
            "\u2014 regex applies globally over the request body in v1",
            i, j);
      }
      if (r.Redact[j].Regex.empty())
        return Fail("policy.rules[{}].redact[{}]: regex is required", i, j);
    }
  }
  return base::Ok();
}

Status validateToolSearch(ToolSearchConfig& t) {
  // Defaults are written only when the feature is on, so a disabled section keeps its zeros and
  // can stay out of the rendered text.
  if (!t.Enabled) return base::Ok();
  if (t.Mode.empty()) t.Mode = "passthrough";
  if (t.Mode != "passthrough" && t.Mode != "synthesize") {
    return Fail("tool_search.mode must be passthrough or synthesize, got {}", base::Quote(t.Mode));
  }
  // Zero stands for unset here: the interval becomes 60 seconds and the result count 20.
  if (t.RefreshInterval.count() == 0) t.RefreshInterval = std::chrono::seconds(60);
  if (t.MaxResults == 0) t.MaxResults = 20;
  return base::Ok();
}

}  // namespace

std::string ExpandEnv(std::string_view s) {
  std::string out;
  // Start of the text not yet written to `out`. For "a${X}b" with X set to "1", the "$" at 1
  // writes "a", the name adds "1", `copied` becomes 5 and the tail adds "b", giving "a1b".
  size_t copied = 0;
  for (size_t j = 0; j < s.size(); ++j) {
    // A "$" in last place introduces nothing; it stays in the pending text and is copied at the
    // end.
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(copied, j - copied));
    auto [name, width] = shellName(s.substr(j + 1));
    if (name.empty() && width > 0) {
      // Malformed "${": its bytes are dropped.
    } else if (name.empty()) {
      // Nothing was consumed after the "$", so the next character is read as ordinary text.
      out.push_back('$');
    } else {
      // An unset variable expands to nothing. "$$" is no escape: it looks up a variable named "$".
      // Values are appended without another scan, so a "$" inside one stays.
      if (const char* v = std::getenv(std::string(name).c_str())) out.append(v);
    }
    // Lands on the last byte consumed, and the loop's own increment steps past it.
    j += width;
    copied = j + 1;
  }
  if (copied < s.size()) out.append(s.substr(copied));
  return out;
}

Status ValidateListen(std::string_view listen) {
  // Checks the form of the address without binding or resolving it. Config::Validate itself only
  // requires `listen` to be non-empty.
  std::string_view host, port;
  if (!splitHostPort(listen, host, port)) {
    return Fail("listen {}: want host:port, as \"127.0.0.1:7332\" or \":7332\"",
                base::Quote(listen));
  }
  int number = 0;
  // At most five digits keeps `number` at 99999 or below, so it cannot overflow before the range
  // test.
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9') digits = false;
    if (digits) number = number * 10 + (c - '0');
  }
  if (!digits || number < 1 || number > 65535) {
    return Fail("listen {}: port {} is not a number from 1 to 65535", base::Quote(listen),
                base::Quote(port));
  }
  // ":7332" has no host, and that is a valid form.
  if (host.empty()) return base::Ok();
  // inet_pton needs a terminated string, which a view into `listen` does not provide.
  const std::string h(host);
  in6_addr v6{};
  // splitHostPort has removed the brackets from `host`, so the original text shows whether they
  // were there. With brackets only an IPv6 address will do; a name is not tried.
  if (listen.front() == '[') {
    if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return base::Ok();
    return Fail("listen {}: {} in brackets is not an IPv6 address", base::Quote(listen),
                base::Quote(host));
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return base::Ok();
  // A host name: dot-separated labels of letters, digits and inner hyphens.
  bool name = host.size() <= 253;
  // Length of the current label. The loop runs one step past the end and treats that as a dot, so
  // the last label is checked like the others.
  size_t label = 0;
  for (size_t i = 0; name && i <= host.size(); i++) {
    const char c = i < host.size() ? host[i] : '.';
    if (c == '.') {
      // An empty label fails first, which also keeps host[i - 1] in range when a dot comes at the
      // start. "a..b", "a-.b" and a trailing dot are refused.
      name = label > 0 && label <= 63 && host[i - 1] != '-';
      // A hyphen is accepted only once the label has a character, so "-a" fails in the next
      // branch.
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || (c == '-' && label > 0)) {
      label++;
    } else {
      name = false;
    }
  }
  if (!name) {
    return Fail("listen {}: host {} is neither an IP address nor a host name", base::Quote(listen),
                base::Quote(host));
  }
  return base::Ok();
}

Status validateHTTPURL(std::string_view url) {
  // The message names no setting, so callers wrap it with the key that held the URL.
  auto u = parseURL(url);
  if (!u) return Fail(u.error());
  if (u->scheme != "http" && u->scheme != "https") return Fail("scheme must be http or https");
  if (u->host.empty()) return Fail("host is required");
  return base::Ok();
}

Status validateMatch(const Match& m) {
  // Adds up the five tool matchers as 0 or 1, so a name together with a glob gives 2 and is
  // refused. The list counts by its flag, so one written empty still reaches its own error below.
  // Zero is fine for policy rules.
  int tools = !m.ToolPrefix.empty() + !m.ToolName.empty() + !m.ToolGlob.empty() +
              !m.ToolRegex.empty() + m.toolNameInSet;
  if (tools > 1) return Fail("at most one tool matcher may be set");
  if (!m.ToolGlob.empty()) {
    // Compiled only to find syntax errors; the result is thrown away.
    auto g = base::Glob::Compile(m.ToolGlob);
    if (!g) return Fail(base::Wrap(g.error(), "tool_glob: %w"));
  }
  if (!m.ToolRegex.empty()) {
    RE2::Options opts;
    // RE2 would otherwise write a bad pattern to its own log; the error is returned to the caller
    // instead.
    opts.set_log_errors(false);
    RE2 re(m.ToolRegex, opts);
    if (!re.ok()) return Fail("tool_regex: error parsing regexp: {}", re.error());
  }
  if (m.toolNameInSet && m.ToolNameIn.empty()) return Fail("tool_name_in must be non-empty");
  if (!oneOf(m.Direction, {"", "client_to_server", "server_to_client"})) {
    return Fail("match.direction must be empty, client_to_server, or server_to_client; got {}",
                base::Quote(m.Direction));
  }
  return base::Ok();
}

Status validateRouteMatch(const Match& m) {
  // Rules out two tool matchers, so with the presence test that follows a route has exactly one.
  if (auto st = validateMatch(m); !st) return st;
  bool tool = !m.ToolPrefix.empty() || !m.ToolName.empty() || !m.ToolGlob.empty() ||
              !m.ToolRegex.empty() || m.toolNameInSet;
  if (!tool) return Fail("one tool matcher is required");
  // A policy rule may use these matchers, but a route is chosen by tool alone, so they are refused
  // instead of being ignored.
  if (!m.Method.empty()) return Fail("method matcher is not supported for routes");
  if (!m.Direction.empty()) return Fail("direction matcher is not supported for routes");
  if (!m.Claims.isEmpty()) return Fail("claims matcher is not supported for routes");
  return base::Ok();
}

// Stops at the first error. Sections checked before it may already hold their defaults, so a
// Config that failed is partly filled in.
Status Config::Validate(base::Time now) {
  if (Listen.empty()) return Fail("listen is required");
  if (auto st = validateTLS(TLS); !st) return st;
  if (auto st = validateInputRateLimit(InputRateLimit); !st) return st;
  if (auto st = validateShutdown(Shutdown); !st) return st;
  if (auto st = validateServer(Server); !st) return st;
  if (auto st = validateMetrics(Metrics, Listen); !st) return st;
  if (auto st = validateLog(Log); !st) return st;
  if (auto st = validateRateLimitStore(RateLimitStore); !st) return st;

  // Filled from the upstreams first, because the routes and the default upstream are looked up in
  // it. The views point into `Upstreams`, which does not change here.
  std::set<std::string_view> names;
  for (size_t i = 0; i < Upstreams.size(); ++i) {
    const auto& u = Upstreams[i];
    if (u.Name.empty() || u.URL.empty()) return Fail("upstream[{}] missing name or url", i);
    if (auto st = validateHTTPURL(u.URL); !st) {
      return Fail(base::Wrap(st.error(), fmt::format("upstream[{}].url: %w", i)));
    }
    if (!names.insert(u.Name).second) return Fail("duplicate upstream name: {}", u.Name);
  }
  for (size_t i = 0; i < Routes.size(); ++i) {
    const auto& r = Routes[i];
    if (r.Upstream.empty()) return Fail("route[{}] missing upstream field", i);
    if (!names.contains(r.Upstream)) {
      return Fail("route[{}] references unknown upstream {}", i, base::Quote(r.Upstream));
    }
    if (auto st = validateRouteMatch(r.Match); !st) {
      return Fail(base::Wrap(st.error(), fmt::format("route[{}].match: %w", i)));
    }
  }
  // The default upstream is optional; when set, it must be one of the names above.
  if (!DefaultUpstream.empty() && !names.contains(DefaultUpstream)) {
    return Fail("default_upstream references unknown upstream {}", base::Quote(DefaultUpstream));
  }
  for (size_t i = 0; i < AllowedOrigins.size(); ++i) {
    if (!net::NormalizeOrigin(AllowedOrigins[i])) {
      return Fail("allowed_origins[{}]: {} is not an origin (scheme http or https, host, optional "
                  "port; no path)",
                  i, base::Quote(AllowedOrigins[i]));
    }
  }
  // Audit and tool search write defaults into the Config, while auth and policy are only read.
  if (auto st = validateAuth(Auth, now); !st) return st;
  if (auto st = validateAudit(Audit); !st) return st;
  if (auto st = validatePolicy(Policy); !st) return st;
  if (auto st = validateToolSearch(ToolSearch); !st) return st;
  return base::Ok();
}

}  // namespace halyx::config
