// config validate, config show, config init.
#include "cmd/config_cmds.h"

#include <sys/stat.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/time.h"
#include "cmd/command.h"
#include "cmd/flags.h"
#include "cmd/runners.h"

namespace halyx::cmd {
namespace {

constexpr std::string_view kDefaultConfigPath = "/etc/halyx/halyx.yaml";
constexpr std::string_view kRedacted = "<redacted>";

constexpr std::string_view kStarter =
    R"(# Starter halyx configuration: replace the placeholder values before use.
#
# Check it for errors with:   halyx config validate --config=halyx.yaml
# Then run a full preflight:  halyx doctor --config=halyx.yaml

listen: ":7332"

# At least one upstream is required; add more entries for multi-server routing
# (see `halyx upstream list`).
upstreams:
  - name: fs
    url: http://localhost:8001

default_upstream: fs

# Authentication is opt-in. Generate keys with `halyx key generate`.
auth:
  enabled: false
  # keys:
  #   - id: example
  #     hash: "argon2id$v=19$m=65536,t=3,p=2$…"
  #     scopes: ["*"]

# Default-allow is the development default; production should switch to `default_action: deny`.
# See docs/how-to/enable-default-deny.md.
policy:
  default_action: allow
  rules: []

telemetry:
  customer:
    enabled: false
    endpoint: http://localhost:4318
    service_name: halyx
  operator:
    enabled: false

audit:
  path: /var/log/halyx/audit.jsonl
  max_size_mb: 100
  compress_rotated: true
  sinks: []
)";

// ---- A minimal YAML document model: scalars already rendered, mappings in insertion order. ----

struct Node {
  enum class Kind { kScalar, kMap, kSeq };
  Kind kind = Kind::kMap;
  std::string scalar;
  std::vector<std::string> keys;  // kMap: one per item
  std::vector<Node> items;        // kMap values or kSeq elements
  bool nonempty = false;          // some field holds a value (always-written empties don't count)

  static Node Scalar(std::string s) {
    Node n;
    n.kind = Kind::kScalar;
    n.scalar = std::move(s);
    return n;
  }
  static Node Seq() {
    Node n;
    n.kind = Kind::kSeq;
    return n;
  }

  void put(std::string_view key, Node value) {
    keys.emplace_back(key);
    items.push_back(std::move(value));
  }
  // Adds key unless the value is empty and the key is not always written.
  void add(std::string_view key, Node value, bool has_value, bool always) {
    if (!has_value && !always) return;
    nonempty = nonempty || has_value;
    put(key, std::move(value));
  }
  void str(std::string_view key, const std::string& v, bool always = false) {
    add(key, Scalar(yamlScalar(v)), !v.empty(), always);
  }
  void boolean(std::string_view key, bool v, bool always = false) {
    add(key, Scalar(v ? "true" : "false"), v, always);
  }
  void integer(std::string_view key, int64_t v, bool always = false) {
    add(key, Scalar(fmt::format("{}", v)), v != 0, always);
  }
  void number(std::string_view key, double v) {
    std::string text;
    if (std::isnan(v)) {
      text = ".nan";
    } else if (std::isinf(v)) {
      text = v > 0 ? ".inf" : "-.inf";
    } else {
      text = fmt::format("{}", v);  // shortest form that reads back exactly
    }
    add(key, Scalar(std::move(text)), v != 0, false);
  }
  void duration(std::string_view key, base::Duration v) {
    add(key, Scalar(base::FormatDuration(v)), v.count() != 0, false);
  }
  void time(std::string_view key, base::Time v) {
    add(key, Scalar(base::FormatRFC3339Nano(v)), !v.IsZero(), false);
  }
  // `present`: the key was in the file, which matters even for an empty list.
  void strings(std::string_view key, const std::vector<std::string>& v, bool present = false) {
    Node seq = Seq();
    for (const auto& s : v) seq.items.push_back(Scalar(yamlScalar(s)));
    add(key, std::move(seq), present || !v.empty(), false);
  }
  void strmap(std::string_view key, const std::map<std::string, std::string>& v) {
    Node m;
    for (const auto& [k, val] : v) m.put(yamlScalar(k), Scalar(yamlScalar(val)));
    add(key, std::move(m), !v.empty(), false);
  }
  void section(std::string_view key, Node sub, bool always = false) {
    bool has = sub.nonempty;
    add(key, std::move(sub), has, always);
  }
  template <class T, class F>
  void list(std::string_view key, const std::vector<T>& v, F render, bool always = false) {
    Node seq = Seq();
    for (const auto& e : v) seq.items.push_back(render(e));
    add(key, std::move(seq), !v.empty(), always);
  }
};

void emitValue(std::string& out, const Node& n, size_t indent);

void emitMap(std::string& out, const Node& n, size_t indent, bool first_inline) {
  for (size_t i = 0; i < n.keys.size(); ++i) {
    if (i > 0 || !first_inline) out.append(indent, ' ');
    out += n.keys[i];
    out += ':';
    emitValue(out, n.items[i], indent);
  }
}

void emitSeq(std::string& out, const Node& n, size_t indent) {
  for (const Node& item : n.items) {
    out.append(indent, ' ');
    out += '-';
    switch (item.kind) {
      case Node::Kind::kScalar:
        out += ' ';
        out += item.scalar;
        out += '\n';
        break;
      case Node::Kind::kMap:
        if (item.keys.empty()) {
          out += " {}\n";
        } else {
          out += ' ';
          emitMap(out, item, indent + 2, true);
        }
        break;
      case Node::Kind::kSeq:
        if (item.items.empty()) {
          out += " []\n";
        } else {
          out += '\n';
          emitSeq(out, item, indent + 2);
        }
        break;
    }
  }
}

// The value after "key:" at `indent`.
void emitValue(std::string& out, const Node& n, size_t indent) {
  switch (n.kind) {
    case Node::Kind::kScalar:
      out += ' ';
      out += n.scalar;
      out += '\n';
      break;
    case Node::Kind::kMap:
      if (n.keys.empty()) {
        out += " {}\n";
      } else {
        out += '\n';
        emitMap(out, n, indent + 2, false);
      }
      break;
    case Node::Kind::kSeq:
      if (n.items.empty()) {
        out += " []\n";
      } else {
        out += '\n';
        emitSeq(out, n, indent + 2);
      }
      break;
  }
}

// ---- The schema, section by section, in schema order. ----

Node claimsNode(const config::ClaimMatch& c) {
  Node n;
  n.strings("groups", c.Groups);
  n.strings("groups_in", c.GroupsIn);
  n.strings("scopes_in", c.ScopesIn);
  n.strings("subject_in", c.SubjectIn);
  return n;
}

Node matchNode(const config::Match& m) {
  Node n;
  n.str("tool_prefix", m.ToolPrefix, true);
  n.str("tool_name", m.ToolName, true);
  n.str("tool_glob", m.ToolGlob);
  n.str("tool_regex", m.ToolRegex);
  // An explicitly written empty list is a matcher of its own, so it must survive a round trip.
  n.strings("tool_name_in", m.ToolNameIn, m.toolNameInSet);
  n.str("method", m.Method);
  n.str("direction", m.Direction);
  n.section("claims", claimsNode(m.Claims));
  return n;
}

Node authNode(const config::AuthConfig& a) {
  Node n;
  n.boolean("enabled", a.Enabled, true);
  n.str("header", a.Header);
  // Written whenever it was in the file: an empty scheme differs from an absent one.
  n.add("scheme", Node::Scalar(yamlScalar(a.Scheme)), a.SchemeSet || !a.Scheme.empty(), false);
  n.list("keys", a.Keys, [](const config::AuthKey& k) {
    Node e;
    e.str("id", k.ID, true);
    e.str("hash", k.Hash, true);
    e.strings("scopes", k.Scopes);
    e.time("created_at", k.CreatedAt);
    e.time("expires_at", k.ExpiresAt);
    return e;
  });
  const config::OAuthConfig& o = a.OAuth;
  Node oauth;
  oauth.boolean("enabled", o.Enabled, true);
  oauth.str("issuer", o.Issuer, true);
  oauth.str("audience", o.Audience, true);
  oauth.str("jwks_url", o.JWKSURL, true);
  oauth.strings("required_scopes", o.RequiredScopes);
  oauth.duration("jwks_cache_ttl", o.JWKSCacheTTL);
  oauth.duration("leeway", o.Leeway);
  oauth.str("metadata_path", o.MetadataPath);
  oauth.str("public_url", o.PublicURL);
  Node cimd;
  cimd.boolean("enabled", o.CIMD.Enabled, true);
  cimd.duration("timeout", o.CIMD.Timeout);
  cimd.integer("max_body_bytes", o.CIMD.MaxBodyBytes);
  cimd.duration("cache_ttl", o.CIMD.CacheTTL);
  oauth.section("cimd", std::move(cimd));
  n.section("oauth", std::move(oauth));
  return n;
}

Node policyNode(const config::PolicyConfig& p) {
  Node n;
  n.str("default_action", p.DefaultAction);
  n.list(
      "rules", p.Rules,
      [](const config::Rule& r) {
        Node e;
        e.str("id", r.ID, true);
        e.str("action", r.Action, true);
        e.section("when", matchNode(r.When), true);
        e.list("redact", r.Redact, [](const config::RedactRule& x) {
          Node re;
          re.str("jsonpath", x.JSONPath, true);
          re.str("regex", x.Regex, true);
          re.str("replacement", x.Replacement, true);
          return re;
        });
        e.number("tokens_per_second", r.TokensPerSecond);
        e.integer("burst", r.Burst);
        return e;
      },
      true);
  return n;
}

Node exporterNode(const config::ExporterConfig& x) {
  Node n;
  n.boolean("enabled", x.Enabled, true);
  n.str("endpoint", x.Endpoint, true);
  n.str("service_name", x.ServiceName, true);
  n.strmap("resource_attrs", x.ResourceAttrs);
  return n;
}

Node sinkNode(const config::AuditSink& s) {
  Node n;
  n.str("type", s.Type, true);
  n.str("bucket", s.Bucket);
  n.str("prefix", s.Prefix);
  n.str("region", s.Region);
  n.strings("brokers", s.Brokers);
  n.str("topic", s.Topic);
  n.str("partition_strategy", s.PartitionStrategy);
  n.str("partition_key", s.PartitionKey);
  n.str("acks", s.Acks);
  n.str("compression", s.Compression);
  n.str("url", s.URL);
  n.str("method", s.Method);
  n.strmap("headers", s.Headers);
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
  n.section("tls", std::move(tls));
  Node sasl;
  sasl.str("mechanism", s.SASL.Mechanism);
  sasl.str("username_env", s.SASL.UsernameEnv);
  sasl.str("password_env", s.SASL.PasswordEnv);
  n.section("sasl", std::move(sasl));
  Node retry;
  retry.integer("max_attempts", s.Retry.MaxAttempts);
  retry.str("backoff", s.Retry.Backoff);
  retry.duration("initial_interval", s.Retry.InitialInterval);
  retry.duration("max_interval", s.Retry.MaxInterval);
  n.section("retry", std::move(retry));
  return n;
}

Node rootNode(const config::Config& c) {
  Node root;
  root.str("listen", c.Listen, true);

  Node tls;
  tls.str("cert_file", c.TLS.CertFile);
  tls.str("key_file", c.TLS.KeyFile);
  tls.str("client_ca", c.TLS.ClientCA);
  root.section("tls", std::move(tls));

  Node irl;
  irl.boolean("enabled", c.InputRateLimit.Enabled, true);
  irl.number("requests_per_second", c.InputRateLimit.RequestsPerSecond);
  irl.integer("burst", c.InputRateLimit.Burst);
  root.section("input_rate_limit", std::move(irl));

  root.list(
      "upstreams", c.Upstreams,
      [](const config::Upstream& u) {
        Node e;
        e.str("name", u.Name, true);
        e.str("url", u.URL, true);
        return e;
      },
      true);
  root.list(
      "routes", c.Routes,
      [](const config::Route& r) {
        Node e;
        e.section("match", matchNode(r.Match), true);
        e.str("upstream", r.Upstream, true);
        return e;
      },
      true);
  root.str("default_upstream", c.DefaultUpstream);
  root.section("auth", authNode(c.Auth));

  Node identity;
  identity.str("principal_claim", c.Identity.PrincipalClaim);
  identity.str("groups_claim", c.Identity.GroupsClaim);
  root.section("identity", std::move(identity));

  root.section("policy", policyNode(c.Policy), true);

  Node telemetry;
  telemetry.section("customer", exporterNode(c.Telemetry.Customer), true);
  telemetry.section("operator", exporterNode(c.Telemetry.Operator), true);
  root.section("telemetry", std::move(telemetry), true);

  Node audit;
  audit.str("path", c.Audit.Path, true);
  audit.integer("max_size_mb", c.Audit.MaxSizeMB, true);
  audit.boolean("compress_rotated", c.Audit.CompressRotated, true);
  audit.list("sinks", c.Audit.Sinks, sinkNode);
  root.section("audit", std::move(audit), true);

  Node ts;
  ts.boolean("enabled", c.ToolSearch.Enabled, true);
  ts.str("mode", c.ToolSearch.Mode, true);
  ts.duration("refresh_interval", c.ToolSearch.RefreshInterval);
  ts.integer("max_results", c.ToolSearch.MaxResults);
  root.section("tool_search", std::move(ts));

  root.integer("max_sse_frame_bytes", c.MaxSSEFrameBytes);

  const config::RateLimitStoreConfig& r = c.RateLimitStore;
  Node rls;
  rls.str("type", r.Type);
  rls.str("url", r.URL);
  rls.str("key_prefix", r.KeyPrefix);
  rls.duration("operation_timeout", r.OperationTimeout);
  if (r.FailOpen.has_value()) rls.add("fail_open", Node::Scalar(*r.FailOpen ? "true" : "false"), true, true);
  Node rtls;
  rtls.boolean("enabled", r.TLS.Enabled);
  rtls.str("ca_file", r.TLS.CAFile);
  rls.section("tls", std::move(rtls));
  root.section("rate_limit_store", std::move(rls));

  Node shutdown;
  shutdown.duration("grace", c.Shutdown.Grace);
  shutdown.duration("drain_signal_window", c.Shutdown.DrainSignalWindow);
  root.section("shutdown", std::move(shutdown));
  return root;
}

// ---- Scalars ----

bool isReservedWord(std::string_view s) {
  static constexpr std::string_view kWords[] = {"true", "false", "yes", "no", "on",
                                                "off",  "y",     "n",   "null"};
  if (s.size() > 5) return false;
  std::string lower;
  for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (std::string_view w : kWords) {
    if (lower == w) return true;
  }
  return false;
}

bool plainSafe(std::string_view s) {
  if (s.empty()) return false;
  char first = s.front();
  bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
  if (!letter && first != '_' && first != '/' && first != '$') return false;
  if (s.back() == ':' || s.back() == ' ') return false;
  // ": " would start a mapping and " #" a comment.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok && std::string_view("_./:@+=-,~$()%^*?&!<> ").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return !isReservedWord(s);
}

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  if (n == 1) {
    r = c;
    return 1;
  }
  r = c & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    r = r << 6 | (b(i + k) & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  return n;
}

}  // namespace

std::string yamlScalar(std::string_view s) {
  if (plainSafe(s)) return std::string(s);
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {  // not UTF-8: YAML text cannot carry the byte itself
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case 0x85: out += "\\N"; break;
      case 0x2028: out += "\\L"; break;
      case 0x2029: out += "\\P"; break;
      default:
        if (r < 0x20 || r == 0x7f || (r >= 0x80 && r < 0xa0) || r == 0xfeff) {
          out += fmt::format("\\u{:04X}", static_cast<uint32_t>(r));
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string renderConfigYAML(const config::Config& cfg) {
  std::string out;
  emitMap(out, rootNode(cfg), 0, false);
  return out;
}

namespace {

// Replaces the password of a URL's user part, if it has one.
std::string maskURLPassword(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return url;
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + std::string(kRedacted) + url.substr(at);
}

}  // namespace

config::Config maskSecrets(const config::Config& cfg) {
  config::Config out = cfg;
  for (auto& k : out.Auth.Keys) {
    if (!k.Hash.empty()) k.Hash = kRedacted;
  }
  for (auto& s : out.Audit.Sinks) {
    for (auto& [name, value] : s.Headers) value = kRedacted;
  }
  out.RateLimitStore.URL = maskURLPassword(out.RateLimitStore.URL);
  return out;
}

std::string_view starterConfig() { return kStarter; }

namespace {

// The config path from --config or the one positional argument.
base::Result<std::string> resolveOptionalConfigPath(const FlagSet& fs, const std::string& flag) {
  const auto& rest = fs.Args();
  if (rest.empty()) return flag;
  if (rest.size() > 1) return base::Fail(errUsage("expected at most one config path"));
  if (flagWasSet(fs, "config")) {
    return base::Fail(errUsage("pass config path either as --config or a positional argument, not both"));
  }
  return rest.front();
}

}  // namespace

int runConfigValidate(Args args) {
  FlagSet fs = silentFlagSet("config validate");
  std::string* config_flag = fs.String("config", kDefaultConfigPath, "path to config file");
  if (auto st = fs.Parse(args); !st) {
    return reportErr("config validate", errUsage("{}", st.error().message()));
  }
  auto path = resolveOptionalConfigPath(fs, *config_flag);
  if (!path) return reportErr("config validate", path.error());
  auto cfg = config::Load(*path);
  if (!cfg) {
    (void)base::WriteAll(2, fmt::format("halyx config validate: {}\n", cfg.error().message()));
    return kExitConfig;
  }
  if (auto st = writeStdout(fmt::format("ok: {} parses and validates\n", *path)); !st) {
    return reportErr("config validate", st.error());
  }
  return kExitOK;
}

int runConfigShow(Args args) {
  FlagSet fs = silentFlagSet("config show");
  std::string* config_flag = fs.String("config", kDefaultConfigPath, "path to config file");
  bool* unmask = fs.Bool(
      "unmask", false,
      "do NOT mask secret-bearing fields (api-key hashes, env values). Off by default.");
  if (auto st = fs.Parse(args); !st) {
    return reportErr("config show", errUsage("{}", st.error().message()));
  }
  auto path = resolveOptionalConfigPath(fs, *config_flag);
  if (!path) return reportErr("config show", path.error());
  auto cfg = config::Load(*path);
  if (!cfg) {
    (void)base::WriteAll(2, fmt::format("halyx config show: {}\n", cfg.error().message()));
    return kExitConfig;
  }
  std::string text = renderConfigYAML(*unmask ? *cfg : maskSecrets(*cfg));
  if (auto st = writeStdout(text); !st) return reportErr("config show", st.error());
  return kExitOK;
}

int runConfigInit(Args args) {
  FlagSet fs = silentFlagSet("config init");
  std::string* out = fs.String("out", "-", "output path; - for stdout");
  if (auto st = fs.Parse(args); !st) {
    return reportErr("config init", errUsage("{}", st.error().message()));
  }
  if (*out == "-") {
    if (auto st = writeStdout(kStarter); !st) return reportErr("config init", st.error());
    return kExitOK;
  }
  struct stat sb {};
  if (::lstat(out->c_str(), &sb) == 0) {
    return reportErr("config init",
                     errUsage("refusing to overwrite existing file {} (delete it first or pass --out=-)",
                              base::Quote(*out)));
  }
  // O_EXCL closes the gap between the check above and the creation.
  if (auto st = base::CreateExclusive(*out, kStarter, 0600); !st) {
    return reportErr("config init", st.error());
  }
  (void)base::WriteAll(2, fmt::format("wrote starter config to {}\n", *out));
  return kExitOK;
}

}  // namespace halyx::cmd
