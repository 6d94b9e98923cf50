#include "cmd/config_cmds.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"

namespace halyx::cmd {
namespace {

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
  oauth:
    enabled: true
    issuer: https://auth.example.com/
    audience: mcp
    jwks_url: https://auth.example.com/jwks.json
    required_scopes: [mcp, "yes"]
    jwks_cache_ttl: 7m30s
    leeway: 45s
    metadata_path: /.well-known/prm
    public_url: https://mcp.example.com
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
shutdown:
  grace: 1h0m0.5s
  drain_signal_window: 5s
)";

config::Config mustLoad(std::string_view yaml) {
  auto cfg = config::LoadFromString(yaml);
  EXPECT_TRUE(cfg) << cfg.error().message() << "\n" << yaml;
  return cfg ? *cfg : config::Config{};
}

TEST(RenderConfig, EveryKeyRoundTrips) {
  config::Config first = mustLoad(kEveryKey);
  std::string text = renderConfigYAML(first);
  config::Config second = mustLoad(text);
  EXPECT_EQ(renderConfigYAML(second), text);

  // Every key of the schema is in the output, so the comparison above covers every field.
  for (const char* key :
       {"listen:", "cert_file:", "key_file:", "client_ca:", "input_rate_limit:", "requests_per_second:",
        "upstreams:", "routes:", "match:", "tool_prefix:", "tool_name:", "tool_glob:", "tool_regex:",
        "tool_name_in:", "method:", "direction:", "claims:", "groups:", "groups_in:", "scopes_in:",
        "subject_in:", "default_upstream:", "auth:", "header:", "scheme:", "keys:", "hash:",
        "scopes:", "created_at:", "expires_at:", "oauth:", "issuer:", "audience:", "jwks_url:",
        "required_scopes:", "jwks_cache_ttl:", "leeway:", "metadata_path:", "public_url:", "cimd:",
        "timeout:", "max_body_bytes:", "cache_ttl:", "identity:", "principal_claim:",
        "groups_claim:", "policy:", "default_action:", "rules:", "action:", "when:", "redact:",
        "jsonpath:", "regex:", "replacement:", "tokens_per_second:", "burst:", "telemetry:",
        "customer:", "operator:", "endpoint:", "service_name:", "resource_attrs:", "audit:",
        "path:", "max_size_mb:", "compress_rotated:", "sinks:", "type:", "bucket:", "prefix:",
        "region:", "brokers:", "topic:", "partition_strategy:", "partition_key:", "acks:",
        "compression:", "url:", "headers:", "allow_insecure:", "flush_interval:",
        "flush_batch_lines:", "flush_batch_bytes:", "compress:", "object_lock:", "retention_days:",
        "tls:", "ca_file:", "skip_verify:", "sasl:", "mechanism:", "username_env:",
        "password_env:", "retry:", "max_attempts:", "backoff:", "initial_interval:",
        "max_interval:", "tool_search:", "mode:", "refresh_interval:", "max_results:",
        "max_sse_frame_bytes:", "rate_limit_store:", "key_prefix:", "operation_timeout:",
        "fail_open:", "shutdown:", "grace:", "drain_signal_window:"}) {
    EXPECT_NE(text.find(key), std::string::npos) << key;
  }
  // Spot checks of values that must survive exactly.
  EXPECT_EQ(second.Auth.Keys.at(0).CreatedAt, first.Auth.Keys.at(0).CreatedAt);
  EXPECT_EQ(second.Auth.Keys.at(0).Hash, first.Auth.Keys.at(0).Hash);
  EXPECT_EQ(second.Policy.Rules.at(0).Redact.at(0).Replacement, "${1}#### \"q\" \\ 'x'");
  EXPECT_EQ(second.Policy.Rules.at(1).TokensPerSecond, 0.25);
  EXPECT_EQ(second.InputRateLimit.RequestsPerSecond, 12.5);
  EXPECT_EQ(second.Shutdown.Grace, first.Shutdown.Grace);
  EXPECT_EQ(second.Telemetry.Customer.ResourceAttrs, first.Telemetry.Customer.ResourceAttrs);
  EXPECT_EQ(second.Audit.Sinks.at(2).Headers, first.Audit.Sinks.at(2).Headers);
  EXPECT_EQ(second.RateLimitStore.FailOpen, std::optional<bool>(false));
  EXPECT_FALSE(second.Audit.CompressRotated);
  EXPECT_EQ(second.Routes.at(1).Match.ToolNameIn, (std::vector<std::string>{"a", "b c"}));
}

TEST(RenderConfig, MinimalShowsDefaultsAndAlwaysWrittenKeys) {
  config::Config cfg = mustLoad("listen: \":7332\"\naudit:\n  path: /tmp/a.jsonl\n");
  EXPECT_EQ(renderConfigYAML(cfg),
            "listen: \":7332\"\n"
            "upstreams: []\n"
            "routes: []\n"
            "identity:\n"
            "  principal_claim: sub\n"
            "  groups_claim: groups\n"
            "policy:\n"
            "  rules: []\n"
            "telemetry:\n"
            "  customer:\n"
            "    enabled: false\n"
            "    endpoint: \"\"\n"
            "    service_name: \"\"\n"
            "  operator:\n"
            "    enabled: false\n"
            "    endpoint: \"\"\n"
            "    service_name: \"\"\n"
            "audit:\n"
            "  path: /tmp/a.jsonl\n"
            "  max_size_mb: 100\n"
            "  compress_rotated: true\n"
            "shutdown:\n"
            "  grace: 30s\n");
}

TEST(RenderConfig, LayoutOfNestedLists) {
  config::Config cfg = mustLoad(R"(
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
)");
  EXPECT_EQ(renderConfigYAML(cfg),
            "listen: \":1\"\n"
            "upstreams:\n"
            "  - name: fs\n"
            "    url: http://h:1\n"
            "routes:\n"
            "  - match:\n"
            "      tool_prefix: \"\"\n"
            "      tool_name: x\n"
            "    upstream: fs\n"
            "auth:\n"
            "  enabled: false\n"
            "  scheme: \"\"\n"
            "identity:\n"
            "  principal_claim: sub\n"
            "  groups_claim: groups\n"
            "policy:\n"
            "  rules:\n"
            "    - id: r\n"
            "      action: redact\n"
            "      when:\n"
            "        tool_prefix: \"\"\n"
            "        tool_name: \"\"\n"
            "      redact:\n"
            "        - jsonpath: \"\"\n"
            "          regex: a\n"
            "          replacement: \"\"\n"
            "telemetry:\n"
            "  customer:\n"
            "    enabled: false\n"
            "    endpoint: \"\"\n"
            "    service_name: \"\"\n"
            "  operator:\n"
            "    enabled: false\n"
            "    endpoint: \"\"\n"
            "    service_name: \"\"\n"
            "audit:\n"
            "  path: /a\n"
            "  max_size_mb: 100\n"
            "  compress_rotated: true\n"
            "  sinks:\n"
            "    - type: gcs\n"
            "      bucket: b\n"
            "tool_search:\n"
            "  enabled: true\n"
            "  mode: passthrough\n"
            "  refresh_interval: 1m0s\n"
            "  max_results: 20\n"
            "rate_limit_store:\n"
            "  fail_open: true\n"
            "shutdown:\n"
            "  grace: 30s\n");
  // The empty scheme written in the file is still there after a round trip.
  config::Config again = mustLoad(renderConfigYAML(cfg));
  EXPECT_EQ(again.Auth.EffectiveScheme(), "");
}

TEST(YamlScalar, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"fs", "fs"},
      {"http://127.0.0.1:8001/mcp?x=1&y=2", "http://127.0.0.1:8001/mcp?x=1&y=2"},
      {"a#b", "\"a#b\""},
      {"Bearer tok-1 x", "Bearer tok-1 x"},
      {"redis://:<redacted>@h", "redis://:<redacted>@h"},
      {"trailing ", "\"trailing \""},
      {"/var/log/a.jsonl", "/var/log/a.jsonl"},
      {"", "\"\""},
      {":7332", "\":7332\""},
      {"8001", "\"8001\""},
      {"1.5", "\"1.5\""},
      {"true", "\"true\""},
      {"No", "\"No\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"-x", "\"-x\""},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {"key:", "\"key:\""},
      {"*", "\"*\""},
      {"&a", "\"&a\""},
      {"<redacted>", "\"<redacted>\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"line\nbreak\ttab\r", "\"line\\nbreak\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x7f", "\"\\u007F\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x80\xa8", "\"\\L\""},
  };
  for (const auto& c : cases) EXPECT_EQ(yamlScalar(c.in), c.out) << c.in;
}

TEST(YamlScalar, ReadsBackThroughTheLoader) {
  for (std::string s : {"fs", "", ":7332", "8001", "true", "~", "-x", "a: b", "a #b", "key:",
                        "*", "&a", "!tag", "%x", "@x", "`x", "{a}", "[a]", "'q'", "\"dq\"",
                        "say \"hi\"\\", "line\nbreak\ttab", "  lead and trail  ", "in ner", "x:y z",
                        "caf\xc3\xa9", "0x1F", ".inf", "2026-01-01", "a\x01z", "\xe2\x80\xa8"}) {
    std::string yaml = "listen: " + yamlScalar(s) + "\naudit:\n  path: /a\n";
    auto cfg = config::LoadFromString(yaml);
    if (s.empty()) {
      ASSERT_FALSE(cfg);  // listen is required: the empty string really was read as empty
      continue;
    }
    ASSERT_TRUE(cfg) << yaml << cfg.error().message();
    EXPECT_EQ(cfg->Listen, s) << yaml;
  }
}

TEST(MaskSecrets, HashesHeadersAndRedisPassword) {
  config::Config cfg = mustLoad(kEveryKey);
  config::Config masked = maskSecrets(cfg);
  EXPECT_EQ(masked.Auth.Keys.at(0).Hash, "<redacted>");
  EXPECT_EQ(masked.Audit.Sinks.at(2).Headers.at("Authorization"), "<redacted>");
  EXPECT_EQ(masked.Audit.Sinks.at(2).Headers.at("X-Empty"), "<redacted>");
  EXPECT_EQ(masked.RateLimitStore.URL, "redis://user:<redacted>@redis.example.com:6379/2");
  std::string text = renderConfigYAML(masked);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("Bearer abc"), std::string::npos);
  EXPECT_EQ(text.find("CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc"), std::string::npos);
  // Nothing else changes.
  masked.Auth.Keys.at(0).Hash = cfg.Auth.Keys.at(0).Hash;
  masked.Audit.Sinks.at(2).Headers = cfg.Audit.Sinks.at(2).Headers;
  masked.RateLimitStore.URL = cfg.RateLimitStore.URL;
  EXPECT_EQ(renderConfigYAML(masked), renderConfigYAML(cfg));
}

TEST(MaskSecrets, RedisURLForms) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"redis://localhost:6379/0", "redis://localhost:6379/0"},
      {"redis://user@localhost:6379", "redis://user@localhost:6379"},
      {"rediss://:pw@h:6380", "rediss://:<redacted>@h:6380"},
      {"redis://u:p@ss:w@rd@h/0?x=a@b", "redis://u:<redacted>@h/0?x=a@b"},
      {"redis://u:@h", "redis://u:<redacted>@h"},
      {"redis://h:6379/0?password=x@y", "redis://h:6379/0?password=x@y"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.RateLimitStore.URL = c.in;
    EXPECT_EQ(maskSecrets(cfg).RateLimitStore.URL, c.out) << c.in;
  }
}

TEST(StarterConfig, LoadsAndHasTheDocumentedShape) {
  std::string_view text = starterConfig();
  config::Config cfg = mustLoad(text);
  EXPECT_EQ(cfg.Listen, ":7332");
  ASSERT_EQ(cfg.Upstreams.size(), 1u);
  EXPECT_EQ(cfg.Upstreams[0].Name, "fs");
  EXPECT_EQ(cfg.DefaultUpstream, "fs");
  EXPECT_FALSE(cfg.Auth.Enabled);
  EXPECT_EQ(cfg.Policy.DefaultAction, "allow");
  EXPECT_EQ(cfg.Telemetry.Customer.ServiceName, "halyx");
  EXPECT_EQ(cfg.Audit.Path, "/var/log/halyx/audit.jsonl");
  EXPECT_TRUE(text.ends_with("sinks: []\n"));
  EXPECT_NE(text.find("docs/how-to/enable-default-deny.md"), std::string_view::npos);
  EXPECT_EQ(text.find("\n\n\n"), std::string_view::npos);  // single empty lines between sections
}

}  // namespace
}  // namespace halyx::cmd
