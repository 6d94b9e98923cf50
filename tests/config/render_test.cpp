#include "config/render.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "config/testing.h"

namespace halyx::config {
namespace {

using testing::kHash;
using testing::MustLoad;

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

TEST(RenderYAML, MaskedLayout) {
  testing::ScopedEnv token("HALYX_TEST_RENDER_TOKEN", "t0ken");
  Config c = MustLoad(Fixture());
  EXPECT_EQ(RenderYAML(c, false), R"(listen: ":7332"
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
        tool_glob: "exec_*"
        direction: client_to_server
telemetry:
  customer:
    enabled: false
    endpoint: ""
    service_name: ""
  operator:
    enabled: false
    endpoint: ""
    service_name: ""
audit:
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
  url: "redis://:<redacted>@127.0.0.1:6379/0"
  fail_open: false
shutdown:
  grace: 30s
)");
  std::string unmasked = RenderYAML(c, true);
  EXPECT_NE(unmasked.find("Authorization: \"Bearer t0ken\"\n"), std::string::npos) << unmasked;
  EXPECT_NE(unmasked.find(fmt::format("hash: \"{}\"\n", kHash)), std::string::npos) << unmasked;
  EXPECT_NE(unmasked.find("url: redis://:pw@127.0.0.1:6379/0\n"), std::string::npos) << unmasked;
}

TEST(RenderYAML, MinimalLeavesEmptySectionsOut) {
  EXPECT_EQ(RenderYAML(MustLoad("listen: x\naudit: {path: /a, compress_rotated: false}\n"), false),
            R"(listen: x
upstreams: []
routes: []
identity:
  principal_claim: sub
  groups_claim: groups
policy:
  rules: []
telemetry:
  customer:
    enabled: false
    endpoint: ""
    service_name: ""
  operator:
    enabled: false
    endpoint: ""
    service_name: ""
audit:
  path: /a
  max_size_mb: 100
  compress_rotated: false
shutdown:
  grace: 30s
)");
}

// The unmasked text loads back to the same effective configuration.
TEST(RenderYAML, RoundTrip) {
  for (std::string_view yaml :
       {std::string_view(testing::kFull), std::string_view(testing::kMinimal),
        std::string_view(
            "listen: \"true\"\nauth: {scheme: ''}\naudit: {path: \"/a b: c # d\"}\n"
            "identity: {principal_claim: \"123\", groups_claim: \"line\\nbreak \\u00e9\"}\n"
            "telemetry: {operator: {resource_attrs: {\"k: 1\": \"-v\", yes: \"~\"}}}\n")}) {
    Config first = MustLoad(yaml);
    std::string text = RenderYAML(first, true);
    auto again = LoadFromString(text);
    ASSERT_TRUE(again.has_value()) << again.error().message() << "\n" << text;
    EXPECT_EQ(RenderYAML(*again, true), text);
    EXPECT_EQ(again->Auth.EffectiveScheme(), first.Auth.EffectiveScheme());
    EXPECT_EQ(again->RateLimitStore.EffectiveFailOpen(), first.RateLimitStore.EffectiveFailOpen());
    EXPECT_EQ(again->Audit.CompressRotated, first.Audit.CompressRotated);
    EXPECT_EQ(again->Identity.GroupsClaim, first.Identity.GroupsClaim);
    EXPECT_EQ(again->Listen, first.Listen);
  }
}

TEST(RedactURLPassword, OnlyThePassword) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"redis://user:pw@h:6379/0", "redis://user:<redacted>@h:6379/0"},
      {"rediss://:p%40ss@h", "rediss://:<redacted>@h"},
      {"redis://user@h:6379", "redis://user@h:6379"},
      {"redis://h:6379/0", "redis://h:6379/0"},
      {"redis://u:p@h/path@x", "redis://u:<redacted>@h/path@x"},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(RedactURLPassword(tc.in), tc.want) << tc.in;
}

}  // namespace
}  // namespace halyx::config
