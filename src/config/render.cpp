#include "config/render.h"

#include <cctype>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/quote.h"
#include "base/time.h"

namespace halyx::config {
namespace {

constexpr std::string_view kRedacted = "<redacted>";

// Words a YAML reader may take for something other than a string.
bool isReservedWord(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "null",  "Null", "NULL", "~",   "true", "True", "TRUE", "false", "False",
      "FALSE", "yes",  "Yes",  "YES", "no",   "No",   "NO",   "on",    "On",
      "ON",    "off",  "Off",  "OFF", "y",    "Y",    "n",    "N",     "<<"};
  for (auto w : kWords) {
    if (s == w) return true;
  }
  return false;
}

// Plain only when no reader could mistake the text for another type or for YAML syntax;
// everything else is double-quoted with escapes.
std::string scalarText(std::string_view s) {
  bool plain = !s.empty() && !isReservedWord(s);
  if (plain) {
    unsigned char first = static_cast<unsigned char>(s[0]);
    plain = std::isalpha(first) || first == '_' || first == '/' || first == '$';
  }
  for (size_t i = 0; plain && i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool ok = std::isalnum(c) || std::string_view("_-./:@+=%$()^").find(static_cast<char>(c)) !=
                                     std::string_view::npos;
    if (!ok) plain = false;
  }
  if (plain && s.back() == ':') plain = false;
  return plain ? std::string(s) : base::Quote(s);
}

std::string numberText(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  return fmt::format("{}", d);
}

// A YAML value under construction: a scalar's text, a mapping or a sequence.
struct Node {
  enum class Kind { kScalar, kMap, kSeq } kind = Kind::kMap;
  std::string text;
  std::vector<std::pair<std::string, Node>> entries;
  std::vector<Node> items;
  // Whether any field held a non-empty value; decides whether an optional section is shown.
  bool filled = false;

  static Node Scalar(std::string t) {
    Node n;
    n.kind = Kind::kScalar;
    n.text = std::move(t);
    return n;
  }
  static Node Seq() {
    Node n;
    n.kind = Kind::kSeq;
    return n;
  }

  void add(std::string_view key, Node value, bool empty, bool always) {
    if (!empty) filled = true;
    if (empty && !always) return;
    entries.emplace_back(std::string(key), std::move(value));
  }
  void str(std::string_view key, std::string_view v, bool always = false) {
    add(key, Scalar(scalarText(v)), v.empty(), always);
  }
  void boolean(std::string_view key, bool v, bool always = false) {
    add(key, Scalar(v ? "true" : "false"), !v, always);
  }
  void integer(std::string_view key, int64_t v, bool always = false) {
    add(key, Scalar(fmt::format("{}", v)), v == 0, always);
  }
  void number(std::string_view key, double v) { add(key, Scalar(numberText(v)), v == 0, false); }
  void duration(std::string_view key, base::Duration v) {
    add(key, Scalar(base::FormatDuration(v)), v.count() == 0, false);
  }
  void time(std::string_view key, base::Time v) {
    add(key, Scalar(base::FormatRFC3339Nano(v)), v.IsZero(), false);
  }
  void list(std::string_view key, const std::vector<std::string>& v) {
    Node seq = Seq();
    for (const auto& s : v) seq.items.push_back(Scalar(scalarText(s)));
    add(key, std::move(seq), v.empty(), false);
  }
  void map(std::string_view key, const std::map<std::string, std::string>& v) {
    Node m;
    for (const auto& [k, val] : v) m.entries.emplace_back(scalarText(k), Scalar(scalarText(val)));
    add(key, std::move(m), v.empty(), false);
  }
  void child(std::string_view key, Node n, bool always = false) {
    bool empty = !n.filled;
    add(key, std::move(n), empty, always);
  }
  template <class T, class F>
  void seq(std::string_view key, const std::vector<T>& v, F&& each, bool always = false) {
    Node s = Seq();
    for (const auto& el : v) s.items.push_back(each(el));
    add(key, std::move(s), v.empty(), always);
  }
};

void emit(const Node& n, int indent, std::string& out);

// Writes `value` after "key:" or "- ".
void emitValue(const Node& v, int indent, std::string& out) {
  switch (v.kind) {
    case Node::Kind::kScalar:
      out += " " + v.text + "\n";
      return;
    case Node::Kind::kMap:
      if (v.entries.empty()) {
        out += " {}\n";
        return;
      }
      out += "\n";
      emit(v, indent + 2, out);
      return;
    case Node::Kind::kSeq:
      if (v.items.empty()) {
        out += " []\n";
        return;
      }
      out += "\n";
      emit(v, indent + 2, out);
      return;
  }
}

void emit(const Node& n, int indent, std::string& out) {
  std::string pad(static_cast<size_t>(indent), ' ');
  if (n.kind == Node::Kind::kMap) {
    for (const auto& [k, v] : n.entries) {
      out += pad + k + ":";
      emitValue(v, indent, out);
    }
    return;
  }
  for (const auto& item : n.items) {
    out += pad + "-";
    if (item.kind == Node::Kind::kMap && !item.entries.empty()) {
      // The first key shares the dash's line; the rest align under it.
      std::string body;
      emit(item, indent + 2, body);
      out += " " + body.substr(static_cast<size_t>(indent) + 2);
    } else if (item.kind == Node::Kind::kSeq && !item.items.empty()) {
      std::string body;
      emit(item, indent + 2, body);
      out += " " + body.substr(static_cast<size_t>(indent) + 2);
    } else {
      emitValue(item, indent, out);
    }
  }
}

Node matchNode(const Match& m) {
  Node n;
  n.str("tool_prefix", m.ToolPrefix, true);
  n.str("tool_name", m.ToolName, true);
  n.str("tool_glob", m.ToolGlob);
  n.str("tool_regex", m.ToolRegex);
  n.list("tool_name_in", m.ToolNameIn);
  n.str("method", m.Method);
  n.str("direction", m.Direction);
  Node claims;
  claims.list("groups", m.Claims.Groups);
  claims.list("groups_in", m.Claims.GroupsIn);
  claims.list("scopes_in", m.Claims.ScopesIn);
  claims.list("subject_in", m.Claims.SubjectIn);
  n.child("claims", std::move(claims));
  return n;
}

Node exporterNode(const ExporterConfig& e) {
  Node n;
  n.boolean("enabled", e.Enabled, true);
  n.str("endpoint", e.Endpoint, true);
  n.str("service_name", e.ServiceName, true);
  n.map("resource_attrs", e.ResourceAttrs);
  return n;
}

Node sinkNode(const AuditSink& s, bool unmask) {
  Node n;
  n.str("type", s.Type, true);
  n.str("bucket", s.Bucket);
  n.str("prefix", s.Prefix);
  n.str("region", s.Region);
  n.list("brokers", s.Brokers);
  n.str("topic", s.Topic);
  n.str("partition_strategy", s.PartitionStrategy);
  n.str("partition_key", s.PartitionKey);
  n.str("acks", s.Acks);
  n.str("compression", s.Compression);
  n.str("url", s.URL);
  n.str("method", s.Method);
  if (unmask) {
    n.map("headers", s.Headers);
  } else {
    std::map<std::string, std::string> masked;
    for (const auto& [k, v] : s.Headers) masked.emplace(k, std::string(kRedacted));
    n.map("headers", masked);
  }
  n.boolean("allow_insecure", s.AllowInsecure);
  n.duration("flush_interval", s.FlushInterval);
  n.integer("flush_batch_lines", s.FlushBatchLines);
  n.integer("flush_batch_bytes", s.FlushBatchBytes);
  n.boolean("compress", s.Compress);
  n.boolean("object_lock", s.ObjectLock);
  n.integer("retention_days", s.RetentionDays);
  Node tls;
  tls.boolean("enabled", s.SinkTLS.Enabled, true);
  tls.str("ca_file", s.SinkTLS.CAFile);
  tls.str("cert_file", s.SinkTLS.CertFile);
  tls.str("key_file", s.SinkTLS.KeyFile);
  tls.boolean("skip_verify", s.SinkTLS.SkipVerify);
  n.child("tls", std::move(tls));
  Node sasl;
  sasl.str("mechanism", s.SASL.Mechanism);
  sasl.str("username_env", s.SASL.UsernameEnv);
  sasl.str("password_env", s.SASL.PasswordEnv);
  n.child("sasl", std::move(sasl));
  Node retry;
  retry.integer("max_attempts", s.Retry.MaxAttempts);
  retry.str("backoff", s.Retry.Backoff);
  retry.duration("initial_interval", s.Retry.InitialInterval);
  retry.duration("max_interval", s.Retry.MaxInterval);
  n.child("retry", std::move(retry));
  return n;
}

Node authNode(const AuthConfig& a, bool unmask) {
  Node n;
  n.boolean("enabled", a.Enabled, true);
  n.str("header", a.Header);
  // An explicitly empty scheme means "no scheme" and must survive a reload of this text.
  n.add("scheme", Node::Scalar(scalarText(a.Scheme)), !a.SchemeSet && a.Scheme.empty(), false);
  n.seq("keys", a.Keys, [&](const AuthKey& k) {
    Node kn;
    kn.str("id", k.ID, true);
    kn.str("hash", (!unmask && !k.Hash.empty()) ? kRedacted : std::string_view(k.Hash), true);
    kn.list("scopes", k.Scopes);
    kn.time("created_at", k.CreatedAt);
    kn.time("expires_at", k.ExpiresAt);
    return kn;
  });
  const OAuthConfig& o = a.OAuth;
  Node on;
  on.boolean("enabled", o.Enabled, true);
  on.str("issuer", o.Issuer, true);
  on.str("audience", o.Audience, true);
  on.str("jwks_url", o.JWKSURL, true);
  on.list("required_scopes", o.RequiredScopes);
  on.duration("jwks_cache_ttl", o.JWKSCacheTTL);
  on.duration("leeway", o.Leeway);
  on.str("metadata_path", o.MetadataPath);
  on.str("public_url", o.PublicURL);
  Node cimd;
  cimd.boolean("enabled", o.CIMD.Enabled, true);
  cimd.duration("timeout", o.CIMD.Timeout);
  cimd.integer("max_body_bytes", o.CIMD.MaxBodyBytes);
  cimd.duration("cache_ttl", o.CIMD.CacheTTL);
  on.child("cimd", std::move(cimd));
  n.child("oauth", std::move(on));
  return n;
}

}  // namespace

std::string RedactURLPassword(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t auth_start = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_start + colon + 1));
  out += kRedacted;
  out += url.substr(auth_start + at);
  return out;
}

std::string RenderYAML(const Config& c, bool unmask) {
  Node root;
  root.str("listen", c.Listen, true);
  Node tls;
  tls.str("cert_file", c.TLS.CertFile);
  tls.str("key_file", c.TLS.KeyFile);
  tls.str("client_ca", c.TLS.ClientCA);
  root.child("tls", std::move(tls));
  Node irl;
  irl.boolean("enabled", c.InputRateLimit.Enabled, true);
  irl.number("requests_per_second", c.InputRateLimit.RequestsPerSecond);
  irl.integer("burst", c.InputRateLimit.Burst);
  root.child("input_rate_limit", std::move(irl));
  root.seq(
      "upstreams", c.Upstreams,
      [](const Upstream& u) {
        Node n;
        n.str("name", u.Name, true);
        n.str("url", u.URL, true);
        return n;
      },
      true);
  root.seq(
      "routes", c.Routes,
      [](const Route& r) {
        Node n;
        n.child("match", matchNode(r.Match), true);
        n.str("upstream", r.Upstream, true);
        return n;
      },
      true);
  root.str("default_upstream", c.DefaultUpstream);
  root.child("auth", authNode(c.Auth, unmask));
  Node identity;
  identity.str("principal_claim", c.Identity.PrincipalClaim);
  identity.str("groups_claim", c.Identity.GroupsClaim);
  root.child("identity", std::move(identity));
  Node policy;
  policy.str("default_action", c.Policy.DefaultAction);
  policy.seq(
      "rules", c.Policy.Rules,
      [](const Rule& r) {
        Node n;
        n.str("id", r.ID, true);
        n.str("action", r.Action, true);
        n.child("when", matchNode(r.When), true);
        n.seq("redact", r.Redact, [](const RedactRule& rr) {
          Node e;
          e.str("jsonpath", rr.JSONPath, true);
          e.str("regex", rr.Regex, true);
          e.str("replacement", rr.Replacement, true);
          return e;
        });
        n.number("tokens_per_second", r.TokensPerSecond);
        n.integer("burst", r.Burst);
        return n;
      },
      true);
  root.child("policy", std::move(policy), true);
  Node telemetry;
  telemetry.child("customer", exporterNode(c.Telemetry.Customer), true);
  telemetry.child("operator", exporterNode(c.Telemetry.Operator), true);
  root.child("telemetry", std::move(telemetry), true);
  Node audit;
  audit.str("path", c.Audit.Path, true);
  audit.integer("max_size_mb", c.Audit.MaxSizeMB, true);
  audit.boolean("compress_rotated", c.Audit.CompressRotated, true);
  audit.seq("sinks", c.Audit.Sinks, [&](const AuditSink& s) { return sinkNode(s, unmask); });
  root.child("audit", std::move(audit), true);
  Node ts;
  ts.boolean("enabled", c.ToolSearch.Enabled, true);
  ts.str("mode", c.ToolSearch.Mode, true);
  ts.duration("refresh_interval", c.ToolSearch.RefreshInterval);
  ts.integer("max_results", c.ToolSearch.MaxResults);
  root.child("tool_search", std::move(ts));
  root.integer("max_sse_frame_bytes", c.MaxSSEFrameBytes);
  const RateLimitStoreConfig& r = c.RateLimitStore;
  Node store;
  store.str("type", r.Type);
  store.str("url", unmask ? r.URL : RedactURLPassword(r.URL));
  store.str("key_prefix", r.KeyPrefix);
  store.duration("operation_timeout", r.OperationTimeout);
  if (r.FailOpen.has_value())
    store.add("fail_open", Node::Scalar(*r.FailOpen ? "true" : "false"), false, true);
  Node stls;
  stls.boolean("enabled", r.TLS.Enabled);
  stls.str("ca_file", r.TLS.CAFile);
  store.child("tls", std::move(stls));
  root.child("rate_limit_store", std::move(store));
  Node shutdown;
  shutdown.duration("grace", c.Shutdown.Grace);
  shutdown.duration("drain_signal_window", c.Shutdown.DrainSignalWindow);
  root.child("shutdown", std::move(shutdown));

  std::string out;
  emit(root, 0, out);
  return out;
}

}  // namespace halyx::config
