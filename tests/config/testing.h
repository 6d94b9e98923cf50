// Small helpers shared by the config tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace halyx::config::testing {

// A minimal configuration that validates; cases append their own sections.
inline constexpr std::string_view kMinimal =
    "listen: \":7332\"\naudit:\n  path: /tmp/audit.jsonl\n";

// A well-formed hash string (16-byte salt, 32-byte key).
inline constexpr std::string_view kHash =
    "argon2id$v=19$m=65536,t=3,p=2$c2FsdHNhbHRzYWx0c2FsdA$"
    "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE";

// Every section and value kind, valid as a whole.
inline constexpr std::string_view kFull = R"(
listen: 127.0.0.1:7332
tls: {cert_file: /c.pem, key_file: /k.pem, client_ca: /ca.pem}
input_rate_limit: {enabled: true, requests_per_second: 2.5, burst: 0x10}
upstreams:
  - name: fs
    url: http://127.0.0.1:8001
  - {name: git, url: "https://git.example/mcp"}
routes:
  - match: {tool_prefix: git_}
    upstream: git
default_upstream: fs
auth:
  enabled: true
  header: X-Key
  scheme: ""
  keys:
    - id: k1
      hash: "argon2id$v=19$m=65536,t=3,p=2$c2FsdHNhbHRzYWx0c2FsdA$YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE"
      scopes: [read, write]
      created_at: 2026-01-02T03:04:05Z
      expires_at: 2200-01-01
  key_checks: {max_parallel: 2, max_memory_mb: 256, per_client_per_second: 0.5, per_client_burst: 4}
  oauth:
    enabled: true
    issuer: https://idp.example
    audience: halyx
    jwks_url: https://idp.example/jwks
    required_scopes: [mcp]
    jwks_cache_ttl: 10m
    leeway: 1m30s
    allow_tokens_without_expiry: true
    cimd: {enabled: yes, timeout: 2s, max_body_bytes: 1_000, cache_ttl: 1h}
identity: {principal_claim: email}
policy:
  default_action: deny
  rules:
    - id: r1
      action: redact
      when:
        tool_name_in: [a, b]
        claims: {groups: [admins], scopes_in: [x]}
      redact: [{regex: "\\d+", replacement: "#"}]
    - id: r2
      action: rate_limit
      tokens_per_second: 1e-1
      burst: 5
telemetry:
  customer: {enabled: true, endpoint: "http://127.0.0.1:4318", service_name: halyx, resource_attrs: {env: prod}}
audit:
  path: /var/log/a.jsonl
  max_size_mb: 7
  compress_rotated: false
  max_backups: 3
  max_age: 36h
  sinks:
    - type: s3
      bucket: b
      region: eu-west-1
      object_lock: true
      flush_interval: 45s
tool_search: {enabled: true, mode: synthesize, refresh_interval: 5m, max_results: 3}
max_sse_frame_bytes: 2048
rate_limit_store:
  type: redis
  url: redis://127.0.0.1:6379/0
  fail_open: false
  operation_timeout: 75ms
  tls: {enabled: true, ca_file: /ca.pem}
shutdown: {grace: 5s, drain_signal_window: 250ms}
server: {trusted_proxies: [10.0.0.0/8, '2001:db8::/32'], proxy_protocol: true}
)";

// The error message of loading `yaml`, or "<ok>".
inline std::string LoadError(std::string_view yaml) {
  auto c = LoadFromString(yaml);
  return c ? std::string("<ok>") : c.error().message();
}

inline Config MustLoad(std::string_view yaml) {
  auto c = LoadFromString(yaml);
  EXPECT_TRUE(c.has_value()) << c.error().message() << "\n" << yaml;
  return c ? *c : Config{};
}

// A directory removed with the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halyx-config-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Write(const std::string& name, std::string_view data) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for the scope, restoring the old state after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace halyx::config::testing
