/*
 * Turns a Config into block-style YAML in two steps: the section functions, from rootNode down,
 * build a tree of Node values, and emitMap, emitSeq and emitValue print it with growing
 * indentation. Node::add is the gate that drops empty values, and its `filled` mark lets an
 * optional section vanish when nothing inside was set. SchemaKeyPaths runs the same tree builder
 * with t_every_key switched on, so the key list and the printed text share one definition of the
 * schema. MaskSecrets is a separate pass over a copy; the renderers do not call it, so masked
 * output needs it run first.
 */
#include "config/render.h"

#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/quote.h"
#include "base/time.h"
#include "base/url_mask.h"

namespace halyx::config {
namespace {

using base::kRedacted;

// Set while SchemaKeyPaths walks the schema: every key is written, empty or not, and every list
// of records gets one element, so the tree holds every key the renderer knows.
thread_local bool t_every_key = false;

// Words that YAML readers take for booleans or null, in any letter case.
bool isReservedWord(std::string_view s) {
  static constexpr std::string_view kWords[] = {"true", "false", "yes", "no", "on",
                                                "off",  "y",     "n",   "null"};
  // "false" is the longest word in the list, so longer text is settled without making a copy.
  // Adding a longer word means raising this limit.
  if (s.size() > 5) return false;
  std::string lower;
  // Folds ASCII letters by hand, so the result does not depend on the locale: "NO" becomes "no"
  // and matches.
  for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (std::string_view w : kWords) {
    if (lower == w) return true;
  }
  return false;
}

// Plain text reads back as this same string in block context: it starts with a letter or one of
// a few harmless signs (so never a number, indicator or document marker), holds no ": " or " #",
// and does not end in a blank or colon.
bool plainSafe(std::string_view s) {
  // An empty plain scalar would read back as null, so it is refused here and scalar() writes it as
  // "".
  if (s.empty()) return false;
  char first = s.front();
  bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
  // "8080" and "-1" stop here and get quoted, which keeps them strings on reload; "/var/log" goes
  // on to the next tests.
  if (!letter && first != '_' && first != '/' && first != '$') return false;
  if (s.back() == ':' || s.back() == ' ') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    return false;
  }
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Quotes, backslashes, square and curly brackets, control characters and non-ASCII bytes are
    // not in this set, so text holding one of them is quoted.
    if (!ok && std::string_view("_./:@+=-,~$()%^*?&!<> ").find(c) == std::string_view::npos) {
      return false;
    }
  }
  // A word such as "No" passes the character tests above and would still load as a boolean.
  return !isReservedWord(s);
}

// Plain when safe, else double-quoted; the quoting's escapes are all valid YAML escapes.
std::string scalar(std::string_view s) { return plainSafe(s) ? std::string(s) : base::Quote(s); }

// YAML spells the special values with a leading dot; the "nan" and "inf" that fmt prints would
// load as strings.
std::string numberText(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  return fmt::format("{}", d);  // shortest form that reads back exactly
}

// A YAML value under construction: a rendered scalar, a mapping in insertion order or a sequence.
struct Node {
  enum class Kind { kScalar, kMap, kSeq };
  // A mapping by default, so the section functions can declare a Node and add keys at once; Scalar
  // and Seq switch the kind.
  Kind kind = Kind::kMap;
  // emitValue writes this as it stands, so a string value must have gone through scalar() first.
  std::string text;
  // Insertion order is output order. emitMap writes keys unquoted, so a key taken from user data
  // must pass through scalar() first, as strmap does.
  std::vector<std::pair<std::string, Node>> entries;
  std::vector<Node> items;
  // Some field holds a value (always-written empties don't count); decides whether an optional
  // section is shown.
  bool filled = false;

  // Defined below, where Node is complete: the pair in `entries` needs it.
  Node();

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

  // Drops the key when it has no value, unless `always` or t_every_key keeps it. Only a real value
  // marks this node as filled: an `enabled: false` written through `always` leaves the mark alone,
  // so an optional section holding nothing else stays hidden.
  void add(std::string_view key, Node value, bool has_value, bool always) {
    if (!has_value && !always && !t_every_key) return;
    filled = filled || has_value;
    entries.emplace_back(std::string(key), std::move(value));
  }
  // An empty string counts as no value; with `always` it shows as "".
  void str(std::string_view key, std::string_view v, bool always = false) {
    add(key, Scalar(scalar(v)), !v.empty(), always);
  }
  // False counts as unset. A flag whose explicit false must be told apart from absence calls add
  // directly, as fail_open does.
  void boolean(std::string_view key, bool v, bool always = false) {
    add(key, Scalar(v ? "true" : "false"), v, always);
  }
  // Zero counts as unset, so a setting where a written zero matters needs `always` or its own
  // presence test.
  void integer(std::string_view key, int64_t v, bool always = false) {
    add(key, Scalar(fmt::format("{}", v)), v != 0, always);
  }
  // NaN compares unequal to zero, so it counts as a value and is written as .nan.
  void number(std::string_view key, double v) { add(key, Scalar(numberText(v)), v != 0, false); }
  void duration(std::string_view key, base::Duration v) {
    add(key, Scalar(base::FormatDuration(v)), v.count() != 0, false);
  }
  void time(std::string_view key, base::Time v) {
    add(key, Scalar(base::FormatRFC3339Nano(v)), !v.IsZero(), false);
  }
  // `present`: the key was in the file, which matters even for an empty list.
  void strings(std::string_view key, const std::vector<std::string>& v, bool present = false) {
    Node seq = Seq();
    for (const auto& s : v) seq.items.push_back(Scalar(scalar(s)));
    add(key, std::move(seq), present || !v.empty(), false);
  }
  void strmap(std::string_view key, const std::map<std::string, std::string>& v) {
    Node m;
    // Entries bypass add, so a pair with an empty value is kept; whether the map as a whole has
    // entries decides if the key is shown.
    for (const auto& [k, val] : v) m.entries.emplace_back(scalar(k), Scalar(scalar(val)));
    add(key, std::move(m), !v.empty(), false);
  }
  void section(std::string_view key, Node sub, bool always = false) {
    // The child's mark becomes the parent's has_value, which carries a deeply nested value up: one
    // entry in `groups` is enough to show `claims`. It is read before `sub` is moved away.
    bool has = sub.filled;
    add(key, std::move(sub), has, always);
  }
  template <class T, class F>
  void list(std::string_view key, const std::vector<T>& v, F render, bool always = false) {
    Node seq = Seq();
    for (const auto& e : v) seq.items.push_back(render(e));
    // The element made from T{} exposes the record's keys to collectPaths. The list still counts
    // as empty, so it does not mark its parent as filled.
    if (t_every_key && v.empty()) seq.items.push_back(render(T{}));
    add(key, std::move(seq), !v.empty(), always);
  }
};

Node::Node() = default;

void emitValue(std::string& out, const Node& n, size_t indent);

// With `first_inline` the caller has already written the indentation and "- ", so the first key
// gets none. emitValue receives the same indent and adds two for a nested block.
void emitMap(std::string& out, const Node& n, size_t indent, bool first_inline) {
  for (size_t i = 0; i < n.entries.size(); ++i) {
    if (i > 0 || !first_inline) out.append(indent, ' ');
    out += n.entries[i].first;
    out += ':';
    emitValue(out, n.entries[i].second, indent);
  }
}

// For top-level `upstreams` the indent is 2: the dash follows two blanks, the item's map gets
// indent 4, and `url` lines up under the `name` that follows "- ".
void emitSeq(std::string& out, const Node& n, size_t indent) {
  for (const Node& item : n.items) {
    out.append(indent, ' ');
    out += '-';
    // An empty mapping has no key to share the dash's line, so it takes the other branch and
    // becomes "- {}".
    if (item.kind == Node::Kind::kMap && !item.entries.empty()) {
      // The first key shares the dash's line; the rest align under it.
      out += ' ';
      emitMap(out, item, indent + 2, true);
    } else {
      emitValue(out, item, indent);
    }
  }
}

// The value after "key:" or "-" at `indent`.
void emitValue(std::string& out, const Node& n, size_t indent) {
  switch (n.kind) {
    case Node::Kind::kScalar:
      out += ' ';
      out += n.text;
      out += '\n';
      break;
    case Node::Kind::kMap:
      // A key with nothing after it would load as null, so empty mappings and lists are spelled
      // out as {} and [].
      if (n.entries.empty()) {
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

Node matchNode(const Match& m) {
  // Shared by policy rules and routes. A matcher with nothing set still shows `tool_prefix` and
  // `tool_name` as empty strings.
  Node n;
  n.str("tool_prefix", m.ToolPrefix, true);
  n.str("tool_name", m.ToolName, true);
  n.str("tool_glob", m.ToolGlob);
  n.str("tool_regex", m.ToolRegex);
  // An explicitly written empty list is a matcher of its own, so it must survive a round trip.
  n.strings("tool_name_in", m.ToolNameIn, m.toolNameInSet);
  n.str("method", m.Method);
  n.str("direction", m.Direction);
  Node claims;
  claims.strings("groups", m.Claims.Groups);
  claims.strings("groups_in", m.Claims.GroupsIn);
  claims.strings("scopes_in", m.Claims.ScopesIn);
  claims.strings("subject_in", m.Claims.SubjectIn);
  n.section("claims", std::move(claims));
  return n;
}

// Shared by `auth.keys` and RenderKeysYAML, so a key printed by itself has the same form as one in
// the full configuration.
Node keyNode(const AuthKey& k) {
  Node e;
  e.str("id", k.ID, true);
  e.str("hash", k.Hash, true);
  e.strings("scopes", k.Scopes);
  e.time("created_at", k.CreatedAt);
  e.time("expires_at", k.ExpiresAt);
  return e;
}

Node authNode(const AuthConfig& a) {
  Node n;
  // Disabled authentication with no other setting leaves this node unfilled, and rootNode then
  // drops the whole `auth` section. Once a header is set, the section appears with `enabled:
  // false` in it.
  n.boolean("enabled", a.Enabled, true);
  n.str("header", a.Header);
  // Written whenever it was in the file: an empty scheme differs from an absent one.
  n.add("scheme", Node::Scalar(scalar(a.Scheme)), a.SchemeSet || !a.Scheme.empty(), false);
  n.list("keys", a.Keys, keyNode);
  Node checks;
  checks.integer("max_parallel", a.KeyChecks.MaxParallel);
  checks.integer("max_memory_mb", a.KeyChecks.MaxMemoryMB);
  checks.number("per_client_per_second", a.KeyChecks.PerClientPerSecond);
  checks.integer("per_client_burst", a.KeyChecks.PerClientBurst);
  n.section("key_checks", std::move(checks));
  // The `filled` rule nests here: a cimd timeout on its own fills `cimd`, then `oauth`, then
  // `auth`, and brings out all three with their always-written keys.
  const OAuthConfig& o = a.OAuth;
  Node oauth;
  oauth.boolean("enabled", o.Enabled, true);
  oauth.str("issuer", o.Issuer, true);
  oauth.str("audience", o.Audience, true);
  oauth.str("jwks_url", o.JWKSURL, true);
  oauth.strings("required_scopes", o.RequiredScopes);
  oauth.duration("jwks_cache_ttl", o.JWKSCacheTTL);
  oauth.duration("leeway", o.Leeway);
  oauth.boolean("allow_tokens_without_expiry", o.AllowTokensWithoutExpiry);
  oauth.str("metadata_path", o.MetadataPath);
  oauth.str("public_url", o.PublicURL);
  oauth.boolean("allow_insecure", o.AllowInsecure);
  Node cimd;
  cimd.boolean("enabled", o.CIMD.Enabled, true);
  cimd.duration("timeout", o.CIMD.Timeout);
  cimd.integer("max_body_bytes", o.CIMD.MaxBodyBytes);
  cimd.duration("cache_ttl", o.CIMD.CacheTTL);
  oauth.section("cimd", std::move(cimd));
  n.section("oauth", std::move(oauth));
  return n;
}

Node policyNode(const PolicyConfig& p) {
  Node n;
  // An unset default action is left out, while an empty rule list is still written as `rules: []`.
  // A rule shows its `when` even if no matcher is set.
  n.str("default_action", p.DefaultAction);
  n.list(
      "rules", p.Rules,
      [](const Rule& r) {
        Node e;
        e.str("id", r.ID, true);
        e.str("action", r.Action, true);
        e.section("when", matchNode(r.When), true);
        e.list("redact", r.Redact, [](const RedactRule& x) {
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

// Serves both telemetry exporters, which rootNode always writes, so a disabled one still shows its
// first three keys.
Node exporterNode(const ExporterConfig& x) {
  Node n;
  n.boolean("enabled", x.Enabled, true);
  n.str("endpoint", x.Endpoint, true);
  n.str("service_name", x.ServiceName, true);
  n.strmap("resource_attrs", x.ResourceAttrs);
  return n;
}

// One function covers the different sink types: settings that were not given are empty and drop
// out, so a kafka sink shows no bucket unless one was set.
Node sinkNode(const AuditSink& s) {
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
  // These are names of environment variables, not the credentials, so they are shown as they are.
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

// The order of the calls below is the key order of both the YAML text and SchemaKeyPaths. A new
// setting must be added here or in a section function to appear in either.
Node rootNode(const Config& c) {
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
      [](const Upstream& u) {
        Node e;
        e.str("name", u.Name, true);
        e.str("url", u.URL, true);
        return e;
      },
      true);
  root.list(
      "routes", c.Routes,
      [](const Route& r) {
        Node e;
        e.section("match", matchNode(r.Match), true);
        e.str("upstream", r.Upstream, true);
        return e;
      },
      true);
  root.str("default_upstream", c.DefaultUpstream);
  root.strings("allowed_origins", c.AllowedOrigins);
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
  audit.integer("max_backups", c.Audit.MaxBackups);
  audit.duration("max_age", c.Audit.MaxAge);
  audit.list("sinks", c.Audit.Sinks, sinkNode);
  root.section("audit", std::move(audit), true);

  Node ts;
  ts.boolean("enabled", c.ToolSearch.Enabled, true);
  ts.str("mode", c.ToolSearch.Mode, true);
  ts.duration("refresh_interval", c.ToolSearch.RefreshInterval);
  ts.integer("max_results", c.ToolSearch.MaxResults);
  root.section("tool_search", std::move(ts));

  root.integer("max_sse_frame_bytes", c.MaxSSEFrameBytes);

  const RateLimitStoreConfig& r = c.RateLimitStore;
  Node store;
  store.str("type", r.Type);
  store.str("url", r.URL);
  store.str("key_prefix", r.KeyPrefix);
  store.duration("operation_timeout", r.OperationTimeout);
  // Calls add directly because an explicit `fail_open: false` must be shown: the presence of the
  // option decides, not its value.
  store.add("fail_open", Node::Scalar(r.EffectiveFailOpen() ? "true" : "false"),
            r.FailOpen.has_value(), false);
  Node stls;
  stls.boolean("enabled", r.TLS.Enabled);
  stls.str("ca_file", r.TLS.CAFile);
  store.section("tls", std::move(stls));
  store.boolean("cluster", r.Cluster);
  store.strings("cluster_nodes", r.ClusterNodes);
  root.section("rate_limit_store", std::move(store));

  Node shutdown;
  shutdown.duration("grace", c.Shutdown.Grace);
  shutdown.duration("drain_signal_window", c.Shutdown.DrainSignalWindow);
  root.section("shutdown", std::move(shutdown));

  // Shown as written: without the keys the defaults apply.
  Node server;
  // validateServer fills in a default without setting the flag, so the default 268435456 stays out
  // of the text while a written value appears.
  if (c.Server.MaxBufferedBodyBytesSet || t_every_key) {
    server.integer("max_buffered_body_bytes", c.Server.MaxBufferedBodyBytes, true);
  }
  if (c.Server.MaxBufferedBodyBytesPerClientSet || t_every_key) {
    server.integer("max_buffered_body_bytes_per_client", c.Server.MaxBufferedBodyBytesPerClient,
                   true);
  }
  server.integer("io_threads", c.Server.IOThreads);
  server.strings("trusted_proxies", c.Server.TrustedProxies);
  server.boolean("proxy_protocol", c.Server.ProxyProtocol);
  root.section("server", std::move(server));

  Node metrics;
  // An explicit false counts as a value here and is enough to show `metrics`. The fallback in
  // value_or is for the schema walk, where the option may be unset.
  if (c.Metrics.Enabled.has_value() || t_every_key) {
    metrics.add("enabled", Node::Scalar(c.Metrics.Enabled.value_or(false) ? "true" : "false"),
                true, true);
  }
  metrics.str("listen", c.Metrics.Listen);
  metrics.boolean("tool_labels", c.Metrics.ToolLabels);
  root.section("metrics", std::move(metrics));

  Node log;
  log.str("level", c.Log.Level);
  log.str("format", c.Log.Format);
  root.section("log", std::move(log));
  return root;
}

// Leaves are scalars, lists of scalars and free-form maps; a list of records adds "[]".
void collectPaths(const Node& n, const std::string& prefix, std::vector<std::string>& out) {
  // The prefix grows on the way down: "audit.", then "audit.sinks[].", then "audit.sinks[].tls.",
  // and the leaf adds "ca_file".
  for (const auto& [key, value] : n.entries) {
    std::string path = prefix + key;
    // A mapping without entries is a leaf, which is how an empty free-form map such as a sink's
    // `headers` ends up as a single path.
    if (value.kind == Node::Kind::kMap && !value.entries.empty()) {
      collectPaths(value, path + ".", out);
    } else if (value.kind == Node::Kind::kSeq && !value.items.empty() &&
               value.items.front().kind == Node::Kind::kMap) {
      // One element is enough, because the schema walk gives a list of records a single element
      // that holds all its keys.
      collectPaths(value.items.front(), path + "[].", out);
    } else {
      out.push_back(std::move(path));
    }
  }
}

}  // namespace

std::vector<std::string> SchemaKeyPaths() {
  // The flag must be up while rootNode runs and down again before this thread renders a real
  // Config. Being thread-local, it does not disturb a RenderYAML on another thread.
  t_every_key = true;
  Node root = rootNode(Config{});
  t_every_key = false;
  std::vector<std::string> out;
  collectPaths(root, "", out);
  return out;
}

// Values are written as they stand in `c`, key hashes and URLs included; pass in the result of
// MaskSecrets when the text is to be shown.
std::string RenderYAML(const Config& c) {
  std::string out;
  emitMap(out, rootNode(c), 0, false);
  return out;
}

std::string RenderKeysYAML(const std::vector<AuthKey>& keys) {
  Node root;
  root.list("keys", keys, keyNode, true);
  std::string out;
  emitMap(out, root, 0, false);
  return out;
}

// Works on a copy, so the caller's configuration keeps its real values. The list of fields is kept
// by hand: a new setting that holds a secret or a URL must be added here, since nothing derives it
// from the schema.
Config MaskSecrets(const Config& c) {
  Config out = c;
  for (auto& k : out.Auth.Keys) {
    // An unset hash stays empty, so the output still shows that it is missing.
    if (!k.Hash.empty()) k.Hash = kRedacted;
  }
  for (auto& s : out.Audit.Sinks) {
    // Header names stay readable. The values may hold text that validateWebhookSink expanded from
    // the environment, so they are replaced whatever they contain.
    for (auto& [name, value] : s.Headers) value = kRedacted;
  }
  out.RateLimitStore.URL = base::MaskURL(out.RateLimitStore.URL);
  // Every other URL may carry a password or a token too.
  for (auto& u : out.Upstreams) u.URL = base::MaskURL(u.URL);
  for (auto& s : out.Audit.Sinks) s.URL = base::MaskURL(s.URL);
  out.Auth.OAuth.Issuer = base::MaskURL(out.Auth.OAuth.Issuer);
  out.Auth.OAuth.JWKSURL = base::MaskURL(out.Auth.OAuth.JWKSURL);
  out.Auth.OAuth.PublicURL = base::MaskURL(out.Auth.OAuth.PublicURL);
  out.Telemetry.Customer.Endpoint = base::MaskURL(out.Telemetry.Customer.Endpoint);
  out.Telemetry.Operator.Endpoint = base::MaskURL(out.Telemetry.Operator.Endpoint);
  return out;
}

}  // namespace halyx::config
