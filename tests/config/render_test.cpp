#include "config/render.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/testing.h"

namespace halyx::config {
namespace {

using testing::kHash;
using testing::MustLoad;

// Sets every key of the schema to a value that is not its default.
constexpr std::string_view kEveryKey = R"(
listen: "127.0.0.1:7332"
tls:
  cert_file: /etc/halyx/server.crt
  key_file: /etc/halyx/server.key
  client_ca: /etc/halyx/ca.pem
input_rate_limit:
  enabled: true
  requests_per_second: 12.5
  burst: 30
upstreams:
  - name: fs
    url: http://127.0.0.1:8001
  - name: gh
    url: https://gh.example.com/base
routes:
  - match:
      tool_prefix: fs_
    upstream: fs
  - match:
      tool_name_in: [a, "b c"]
    upstream: gh
default_upstream: fs
allowed_origins: [https://app.example.com, "http://localhost:3000"]
auth:
  enabled: true
  header: X-Api-Key
  scheme: Token
  keys:
    - id: k1
      hash: "argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc"
      scopes: ["*", tools.read]
      created_at: 2026-01-05T09:00:00.5+02:00
      expires_at: 2099-01-05T09:00:00Z
  key_checks:
    max_parallel: 3
    max_memory_mb: 384
    per_client_per_second: 1.5
    per_client_burst: 6
  oauth:
    enabled: true
    issuer: https://auth.example.com/
    audience: mcp
    jwks_url: https://auth.example.com/jwks.json
    required_scopes: [mcp, "yes"]
    jwks_cache_ttl: 7m30s
    leeway: 45s
    allow_tokens_without_expiry: true
    metadata_path: /.well-known/prm
    public_url: https://mcp.example.com
    allow_insecure: true
    cimd:
      enabled: true
      timeout: 2500ms
      max_body_bytes: 4096
      cache_ttl: 2h
identity:
  principal_claim: email
  groups_claim: roles
policy:
  default_action: deny
  rules:
    - id: r1
      action: redact
      when:
        tool_glob: "gh_*"
        method: tools/call
        direction: client_to_server
        claims:
          groups: [a]
          groups_in: [b]
          scopes_in: [c]
          subject_in: ["user:1"]
      redact:
        - regex: "(pw=)[^ ]*"
          replacement: "${1}#### \"q\" \\ 'x'"
    - id: r2
      action: rate_limit
      when:
        tool_regex: "read_.*"
      tokens_per_second: 0.25
      burst: 3
    - id: r3
      action: deny
      when:
        tool_name: "*"
telemetry:
  customer:
    enabled: true
    endpoint: http://127.0.0.1:4318
    service_name: halyx-test
    resource_attrs:
      deployment.environment: "staging: blue"
      "weird key": "null"
  operator:
    endpoint: https://otel.example.com
audit:
  path: /tmp/halyx audit/audit.jsonl
  max_size_mb: 7
  compress_rotated: false
  max_backups: 4
  max_age: 72h
  sinks:
    - type: s3
      bucket: b1
      prefix: p/
      region: eu-west-1
      flush_interval: 1m
      flush_batch_lines: 10
      flush_batch_bytes: 2048
      compress: true
      object_lock: true
      retention_days: 30
      tls:
        enabled: true
        ca_file: /nonexistent/ca.pem
        cert_file: /nonexistent/c.pem
        key_file: /nonexistent/k.pem
        skip_verify: true
    - type: kafka
      brokers: ["k1:9092", "[::1]:9093"]
      topic: audit
      partition_strategy: sticky
      partition_key: tool_name
      acks: "1"
      compression: lz4
      sasl:
        mechanism: plain
        username_env: PATH
        password_env: PATH
      retry:
        max_attempts: 9
    - type: webhook
      url: http://hook.example.com/in
      method: PUT
      allow_insecure: true
      headers:
        Authorization: "Bearer abc"
        X-Empty: ""
      retry:
        max_attempts: 2
        backoff: linear
        initial_interval: 200ms
        max_interval: 3s
    - type: gcs
      bucket: g1
tool_search:
  enabled: true
  mode: synthesize
  refresh_interval: 90s
  max_results: 5
max_sse_frame_bytes: -1
rate_limit_store:
  type: redis
  url: redis://user:s3cret@redis.example.com:6379/2
  key_prefix: "x:"
  operation_timeout: 75ms
  fail_open: false
  tls:
    enabled: true
    ca_file: /etc/redis-ca.pem
  cluster: true
  cluster_nodes: ["r2.example.com:6379", "[::1]:6380"]
shutdown:
  grace: 1h0m0.5s
  drain_signal_window: 5s
log:
  level: warn
  format: json
server:
  trusted_proxies:
    - 10.0.0.0/8
    - "2001:db8::/32"
  proxy_protocol: true
)";

// Secrets in every place that is masked, next to values that are not.
std::string Fixture() {
  return fmt::format(R"(listen: ":7332"
upstreams:
  - {{name: fs, url: "http://127.0.0.1:8001"}}
routes:
  - {{match: {{tool_prefix: fs_}}, upstream: fs}}
default_upstream: fs
auth:
  enabled: true
  keys:
    - {{id: k1, hash: "{}", scopes: ["*"], expires_at: 2030-01-02T03:04:05Z}}
policy:
  rules:
    - {{id: deny-exec, action: deny, when: {{tool_glob: "exec_*", direction: client_to_server}}}}
audit:
  path: /var/log/halyx/audit.jsonl
  sinks:
    - {{type: webhook, url: "https://hooks.example/a", headers: {{Authorization: "Bearer ${{HALYX_TEST_RENDER_TOKEN}}"}}}}
tool_search: {{enabled: true}}
rate_limit_store: {{type: redis, url: "redis://:pw@127.0.0.1:6379/0", fail_open: false}}
)",
                     kHash);
}

TEST(RenderYAML, Layout) {
  testing::ScopedEnv token("HALYX_TEST_RENDER_TOKEN", "t0ken");
  // What a file without telemetry shows: both exporters with their always-written keys.
  const std::string kNoTelemetry = R"(telemetry:
  customer:
    enabled: false
    endpoint: ""
    service_name: ""
  operator:
    enabled: false
    endpoint: ""
    service_name: ""
)";
  struct Case {
    const char* name;
    std::string yaml;
    bool mask;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty sections left out, defaults and always-written keys shown",
       "listen: x\naudit: {path: /a, compress_rotated: false}\n", false, R"(listen: x
upstreams: []
routes: []
identity:
  principal_claim: sub
  groups_claim: groups
policy:
  rules: []
)" + kNoTelemetry + R"(audit:
  path: /a
  max_size_mb: 100
  compress_rotated: false
shutdown:
  grace: 30s
)"},
      {"server limits shown only as written",
       "listen: x\naudit: {path: /a, compress_rotated: false}\n"
       "server: {max_buffered_body_bytes_per_client: 1024}\n",
       false, R"(listen: x
upstreams: []
routes: []
identity:
  principal_claim: sub
  groups_claim: groups
policy:
  rules: []
)" + kNoTelemetry + R"(audit:
  path: /a
  max_size_mb: 100
  compress_rotated: false
shutdown:
  grace: 30s
server:
  max_buffered_body_bytes_per_client: 1024
)"},
      {"nested lists and explicitly written empty values", R"(
listen: ":1"
upstreams: [{name: fs, url: "http://h:1"}]
routes: [{match: {tool_name: x}, upstream: fs}]
auth: {enabled: false, scheme: ""}
policy:
  rules:
    - id: r
      action: redact
      when: {}
      redact: [{regex: a}]
audit: {path: /a, sinks: [{type: gcs, bucket: b}]}
tool_search: {enabled: true}
rate_limit_store: {fail_open: true}
)",
       false, R"(listen: ":1"
upstreams:
  - name: fs
    url: http://h:1
routes:
  - match:
      tool_prefix: ""
      tool_name: x
    upstream: fs
auth:
  enabled: false
  scheme: ""
identity:
  principal_claim: sub
  groups_claim: groups
policy:
  rules:
    - id: r
      action: redact
      when:
        tool_prefix: ""
        tool_name: ""
      redact:
        - jsonpath: ""
          regex: a
          replacement: ""
)" + kNoTelemetry + R"(audit:
  path: /a
  max_size_mb: 100
  compress_rotated: true
  sinks:
    - type: gcs
      bucket: b
tool_search:
  enabled: true
  mode: passthrough
  refresh_interval: 1m0s
  max_results: 20
rate_limit_store:
  fail_open: true
shutdown:
  grace: 30s
)"},
      {"masked secrets", Fixture(), true, R"(listen: ":7332"
upstreams:
  - name: fs
    url: http://127.0.0.1:8001
routes:
  - match:
      tool_prefix: fs_
      tool_name: ""
    upstream: fs
default_upstream: fs
auth:
  enabled: true
  keys:
    - id: k1
      hash: "<redacted>"
      scopes:
        - "*"
      expires_at: 2030-01-02T03:04:05Z
identity:
  principal_claim: sub
  groups_claim: groups
policy:
  rules:
    - id: deny-exec
      action: deny
      when:
        tool_prefix: ""
        tool_name: ""
        tool_glob: exec_*
        direction: client_to_server
)" + kNoTelemetry + R"(audit:
  path: /var/log/halyx/audit.jsonl
  max_size_mb: 100
  compress_rotated: true
  sinks:
    - type: webhook
      url: https://hooks.example/a
      method: POST
      headers:
        Authorization: "<redacted>"
tool_search:
  enabled: true
  mode: passthrough
  refresh_interval: 1m0s
  max_results: 20
rate_limit_store:
  type: redis
  url: redis://:<redacted>@127.0.0.1:6379/0
  fail_open: false
shutdown:
  grace: 30s
)"},
  };
  for (const auto& tc : cases) {
    Config c = MustLoad(tc.yaml);
    EXPECT_EQ(RenderYAML(tc.mask ? MaskSecrets(c) : c), tc.want) << tc.name;
  }
}

// The unmasked text loads back to the same configuration, so rendering that gives the same text.
TEST(RenderYAML, RoundTrip) {
  for (std::string_view yaml : {kEveryKey, testing::kFull, testing::kMinimal}) {
    Config first = MustLoad(yaml);
    std::string text = RenderYAML(first);
    auto again = LoadFromString(text);
    ASSERT_TRUE(again.has_value()) << again.error().message() << "\n" << text;
    EXPECT_EQ(RenderYAML(*again), text);
    // Values whose absence and emptiness mean different things.
    EXPECT_EQ(again->Auth.EffectiveScheme(), first.Auth.EffectiveScheme());
    EXPECT_EQ(again->RateLimitStore.FailOpen, first.RateLimitStore.FailOpen);
    EXPECT_EQ(again->Audit.CompressRotated, first.Audit.CompressRotated);
  }
}

// With every key set, every key is written, so the round trip above covers every field.
TEST(RenderYAML, EveryKeyIsWritten) {
  Config first = MustLoad(kEveryKey);
  std::string text = RenderYAML(first);
  for (const char* key :
       {"listen:", "cert_file:", "key_file:", "client_ca:", "input_rate_limit:", "requests_per_second:",
        "upstreams:", "routes:", "match:", "tool_prefix:", "tool_name:", "tool_glob:", "tool_regex:",
        "tool_name_in:", "method:", "direction:", "claims:", "groups:", "groups_in:", "scopes_in:",
        "subject_in:", "default_upstream:", "allowed_origins:", "auth:", "header:", "scheme:", "keys:", "hash:",
        "scopes:", "created_at:", "expires_at:", "key_checks:", "max_parallel:", "max_memory_mb:",
        "per_client_per_second:", "per_client_burst:", "oauth:", "issuer:", "audience:", "jwks_url:",
        "required_scopes:", "jwks_cache_ttl:", "leeway:",
        "allow_tokens_without_expiry:", "metadata_path:", "public_url:", "cimd:",
        "timeout:", "max_body_bytes:", "cache_ttl:", "identity:", "principal_claim:",
        "groups_claim:", "policy:", "default_action:", "rules:", "action:", "when:", "redact:",
        "jsonpath:", "regex:", "replacement:", "tokens_per_second:", "burst:", "telemetry:",
        "customer:", "operator:", "endpoint:", "service_name:", "resource_attrs:", "audit:",
        "path:", "max_size_mb:", "compress_rotated:", "max_backups:", "max_age:", "sinks:", "type:", "bucket:", "prefix:",
        "region:", "brokers:", "topic:", "partition_strategy:", "partition_key:", "acks:",
        "compression:", "url:", "headers:", "allow_insecure:", "flush_interval:",
        "flush_batch_lines:", "flush_batch_bytes:", "compress:", "object_lock:", "retention_days:",
        "tls:", "ca_file:", "skip_verify:", "sasl:", "mechanism:", "username_env:",
        "password_env:", "retry:", "max_attempts:", "backoff:", "initial_interval:",
        "max_interval:", "tool_search:", "mode:", "refresh_interval:", "max_results:",
        "max_sse_frame_bytes:", "rate_limit_store:", "key_prefix:", "operation_timeout:",
        "fail_open:", "cluster:", "cluster_nodes:", "shutdown:", "grace:", "drain_signal_window:", "log:", "level:",
        "format:", "server:", "trusted_proxies:", "proxy_protocol:"}) {
    EXPECT_NE(text.find(key), std::string::npos) << key;
  }
  // Values that must survive exactly.
  Config second = MustLoad(text);
  EXPECT_TRUE(second.Auth.OAuth.AllowInsecure);
  EXPECT_EQ(second.AllowedOrigins,
            (std::vector<std::string>{"https://app.example.com", "http://localhost:3000"}));
  EXPECT_EQ(second.Auth.Keys.at(0).CreatedAt, first.Auth.Keys.at(0).CreatedAt);
  EXPECT_EQ(second.Auth.Keys.at(0).Hash, first.Auth.Keys.at(0).Hash);
  EXPECT_EQ(second.Policy.Rules.at(0).Redact.at(0).Replacement, "${1}#### \"q\" \\ 'x'");
  EXPECT_EQ(second.Policy.Rules.at(1).TokensPerSecond, 0.25);
  EXPECT_EQ(second.InputRateLimit.RequestsPerSecond, 12.5);
  EXPECT_EQ(second.Shutdown.Grace, first.Shutdown.Grace);
  EXPECT_EQ(second.Log.Level, "warn");
  EXPECT_EQ(second.Log.Format, "json");
  EXPECT_EQ(second.Server, first.Server);
  EXPECT_EQ(second.Telemetry.Customer.ResourceAttrs, first.Telemetry.Customer.ResourceAttrs);
  EXPECT_EQ(second.Audit.Sinks.at(2).Headers, first.Audit.Sinks.at(2).Headers);
  EXPECT_EQ(second.RateLimitStore.FailOpen, std::optional<bool>(false));
  EXPECT_TRUE(second.RateLimitStore.Cluster);
  EXPECT_EQ(second.RateLimitStore.ClusterNodes,
            (std::vector<std::string>{"r2.example.com:6379", "[::1]:6380"}));
  EXPECT_FALSE(second.Audit.CompressRotated);
  EXPECT_EQ(second.Routes.at(1).Match.ToolNameIn, (std::vector<std::string>{"a", "b c"}));
}

// A tool_name_in key written with an empty list is a matcher of its own (refused by validation,
// so only a hand-made configuration holds one); it must not vanish from the text.
TEST(RenderYAML, ExplicitlyEmptyToolNameInIsWritten) {
  Config c;
  c.Routes.push_back(Route{});
  c.Routes[0].Match.toolNameInSet = true;
  EXPECT_NE(RenderYAML(c).find("\n      tool_name_in: []\n"), std::string::npos) << RenderYAML(c);
}

// Each text as a value and as a map key: plain where no YAML reader could misread it, else
// double-quoted; either way the loader reads back the same string.
TEST(RenderYAML, ScalarQuoting) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"fs", "fs"},
      {"http://127.0.0.1:8001/mcp?x=1&y=2", "http://127.0.0.1:8001/mcp?x=1&y=2"},
      {"Bearer tok-1 x", "Bearer tok-1 x"},
      {"in  ner, x:y", "in  ner, x:y"},
      {"redis://:<redacted>@h", "redis://:<redacted>@h"},
      {"argon2id$v=19$m=65536,t=3,p=2$c2FsdA$YQ", "argon2id$v=19$m=65536,t=3,p=2$c2FsdA$YQ"},
      {"/var/log/a.jsonl", "/var/log/a.jsonl"},
      {"", "\"\""},
      {"a#b", "\"a#b\""},
      {"a #b", "\"a #b\""},
      {"a: b", "\"a: b\""},
      {"key:", "\"key:\""},
      {"trailing ", "\"trailing \""},
      {"  lead", "\"  lead\""},
      {":7332", "\":7332\""},
      {"8001", "\"8001\""},
      {"1.5", "\"1.5\""},
      {"0x1F", "\"0x1F\""},
      {".inf", "\".inf\""},
      {"2026-01-01", "\"2026-01-01\""},
      {"true", "\"true\""},
      {"No", "\"No\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"-x", "\"-x\""},
      {"*", "\"*\""},
      {"&a", "\"&a\""},
      {"!tag", "\"!tag\""},
      {"%x", "\"%x\""},
      {"@x", "\"@x\""},
      {"`x", "\"`x\""},
      {"{a}", "\"{a}\""},
      {"[a]", "\"[a]\""},
      {"'q'", "\"'q'\""},
      {"<redacted>", "\"<redacted>\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"line\nbreak\ttab\r", "\"line\\nbreak\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"a\x01z\x7f", "\"a\\x01z\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& tc : cases) {
    Config c = MustLoad(testing::kMinimal);
    c.Telemetry.Operator.ResourceAttrs = {{tc.in, tc.in}};
    std::string text = RenderYAML(c);
    EXPECT_NE(text.find(fmt::format("\n  operator:\n    enabled: false\n    endpoint: \"\"\n"
                                    "    service_name: \"\"\n    resource_attrs:\n      {}: {}\n",
                                    tc.want, tc.want)),
              std::string::npos)
        << text;
    auto again = LoadFromString(text);
    ASSERT_TRUE(again.has_value()) << again.error().message() << "\n" << text;
    EXPECT_EQ(again->Telemetry.Operator.ResourceAttrs, c.Telemetry.Operator.ResourceAttrs) << text;
  }
}

TEST(MaskSecrets, OnlyTheSecretsChange) {
  Config cfg = MustLoad(kEveryKey);
  Config masked = MaskSecrets(cfg);
  EXPECT_EQ(masked.Auth.Keys.at(0).Hash, "<redacted>");
  EXPECT_EQ(masked.Audit.Sinks.at(2).Headers,
            (std::map<std::string, std::string>{{"Authorization", "<redacted>"},
                                                {"X-Empty", "<redacted>"}}));
  EXPECT_EQ(masked.RateLimitStore.URL, "redis://user:<redacted>@redis.example.com:6379/2");
  std::string text = RenderYAML(masked);
  for (const char* secret : {"s3cret", "Bearer abc",
                             "CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  masked.Auth.Keys.at(0).Hash = cfg.Auth.Keys.at(0).Hash;
  masked.Audit.Sinks.at(2).Headers = cfg.Audit.Sinks.at(2).Headers;
  masked.RateLimitStore.URL = cfg.RateLimitStore.URL;
  EXPECT_EQ(RenderYAML(masked), RenderYAML(cfg));

  // A key without a hash has nothing to hide.
  Config no_hash;
  no_hash.Auth.Keys.emplace_back().ID = "k";
  EXPECT_EQ(MaskSecrets(no_hash).Auth.Keys.at(0).Hash, "");
}

}  // namespace
}  // namespace halyx::config
