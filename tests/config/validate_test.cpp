#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "config/config.h"
#include "config/testing.h"
#include "support/log_capture.h"

namespace halyx::config {
namespace {

using namespace std::chrono_literals;
using testing::kHash;
using testing::kMinimal;
using testing::LoadError;
using testing::MustLoad;

constexpr std::string_view kCertPEM = R"(-----BEGIN CERTIFICATE-----
MIIBgTCCASegAwIBAgIUOZBbypdUxF89LBeHDlaQVGcLEdMwCgYIKoZIzj0EAwIw
FTETMBEGA1UEAwwKaGFseXgtdGVzdDAgFw0yNjEyMTUwMjE3MzhaGA8yMTI2MTEy
MTAyMTczOFowFTETMBEGA1UEAwwKaGFseXgtdGVzdDBZMBMGByqGSM49AgEGCCqG
SM49AwEHA0IABOWCn/SCBaF1xQB1ynIimLoN2dMTSoONNpozlqYMOqBjq4mnRZgT
hmor/XzquFd7KVcS3msbKyGl46zCkVCNQlajUzBRMB0GA1UdDgQWBBQvZwQV1+7c
wFOipDZbsUDkxu8M6zAfBgNVHSMEGDAWgBQvZwQV1+7cwFOipDZbsUDkxu8M6zAP
BgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIQD2YFfTXwGJkJxPDwBW
TIjX5mp3/Fys3TpDX+UtNC4MfAIge7c/k3A9/DKX/jgIug3sNYmB17nr14xpHhVY
f0daIxs=
-----END CERTIFICATE-----
)";
constexpr std::string_view kKeyPEM = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgOYu9dKMhidzonacD
4zgYj2R/VXQblBtO419puffQbSmhRANCAATlgp/0ggWhdcUAdcpyIpi6DdnTE0qD
jTaaM5amDDqgY6uJp0WYE4ZqK/186rhXeylXEt5rGyshpeOswpFQjUJW
-----END PRIVATE KEY-----
)";
constexpr std::string_view kOtherKeyPEM = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgaHIlnQCF4bqE8Yju
b2SiZ7WolKXdxFRnVk3Mj2xwV/yhRANCAASOhd1grjzd540/Hp5LioCemURabq0T
OLmQwrvdt2RYgzkFu7ov9JI1G3bD+qZCR5VZ5z1c91mQB9swXek1qAXP
-----END PRIVATE KEY-----
)";

std::string WithMinimal(std::string_view extra) {
  return std::string(kMinimal) + std::string(extra);
}

std::string Sink(std::string_view fields) {
  return WithMinimal(fmt::format("  sinks:\n    - {{{}}}\n", fields));
}

std::string Rule(std::string_view fields) {
  return WithMinimal(fmt::format("policy:\n  rules:\n    - {{{}}}\n", fields));
}

constexpr std::string_view kUpstreams =
    "upstreams:\n  - {name: fs, url: 'http://127.0.0.1:8001'}\n  - {name: git, url: "
    "'https://git.example'}\n";

std::string Route(std::string_view match) {
  return WithMinimal(
      fmt::format("{}routes:\n  - {{upstream: fs, match: {{{}}}}}\n", kUpstreams, match));
}

std::string Auth(std::string_view body) { return WithMinimal(fmt::format("auth: {{{}}}\n", body)); }

std::string OAuth(std::string_view fields) {
  return Auth(fmt::format("enabled: true, oauth: {{enabled: true, {}}}", fields));
}

constexpr std::string_view kGoodOAuth =
    "issuer: 'https://idp.example', audience: halyx, jwks_url: 'https://idp.example/jwks'";

struct Case {
  const char* name;
  std::string yaml;
  std::string want;  // message after "validate config: ", or "<ok>"
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& tc : cases) {
    std::string want = tc.want == "<ok>" ? tc.want : "validate config: " + tc.want;
    EXPECT_EQ(LoadError(tc.yaml), want) << tc.name << "\n" << tc.yaml;
  }
}

TEST(Validate, ListenTLSRateLimitShutdownStore) {
  RunCases({
      {"listen required", "audit: {path: /a}\n", "listen is required"},
      {"tls key without cert", WithMinimal("tls: {key_file: /k}\n"),
       "tls.cert_file is required when tls.key_file is set"},
      {"tls cert without key", WithMinimal("tls: {cert_file: /c}\n"),
       "tls.key_file is required when tls.cert_file is set"},
      {"tls client ca alone", WithMinimal("tls: {client_ca: /ca}\n"),
       "tls.client_ca requires tls.cert_file and tls.key_file"},
      {"tls files not opened",
       WithMinimal("tls: {cert_file: /nope/c, key_file: /nope/k, client_ca: /nope/ca}\n"), "<ok>"},
      {"rate zero", WithMinimal("input_rate_limit: {enabled: true, burst: 1}\n"),
       "input_rate_limit.requests_per_second must be > 0 when enabled"},
      {"rate nan",
       WithMinimal("input_rate_limit: {enabled: true, requests_per_second: .nan, burst: 1}\n"),
       "input_rate_limit.requests_per_second must be > 0 when enabled"},
      {"burst zero", WithMinimal("input_rate_limit: {enabled: true, requests_per_second: 1}\n"),
       "input_rate_limit.burst must be > 0 when enabled"},
      {"rate limit disabled unchecked",
       WithMinimal("input_rate_limit: {requests_per_second: -1}\n"), "<ok>"},
      {"grace negative", WithMinimal("shutdown: {grace: -1s}\n"),
       "shutdown.grace must not be negative"},
      {"drain negative", WithMinimal("shutdown: {drain_signal_window: -1ms}\n"),
       "shutdown.drain_signal_window must not be negative"},
      {"in_memory store",
       WithMinimal("rate_limit_store: {type: in_memory, operation_timeout: -1s}\n"), "<ok>"},
      {"redis without url", WithMinimal("rate_limit_store: {type: redis}\n"),
       "rate_limit_store.url is required when type is redis"},
      {"redis negative timeout",
       WithMinimal("rate_limit_store: {type: redis, url: 'redis://r', operation_timeout: -5ms}\n"),
       "rate_limit_store.operation_timeout must not be negative"},
      {"cluster seeds",
       WithMinimal("rate_limit_store: {type: redis, url: 'redis://r:7000', cluster: true, "
                   "cluster_nodes: ['r2:7000', '[::1]:7001']}\n"),
       "<ok>"},
      {"seeds without cluster",
       WithMinimal("rate_limit_store: {type: redis, url: 'redis://r', cluster_nodes: ['r2:7000']}\n"),
       "rate_limit_store.cluster_nodes needs rate_limit_store.cluster: true"},
      {"seed without port",
       WithMinimal("rate_limit_store: {type: redis, url: 'redis://r', cluster: true, "
                   "cluster_nodes: ['r2:7000', 'r3']}\n"),
       "rate_limit_store.cluster_nodes[1] invalid value \"r3\" (want host:port)"},
      {"seed port out of range",
       WithMinimal("rate_limit_store: {type: redis, url: 'redis://r', cluster: true, "
                   "cluster_nodes: ['r2:70000']}\n"),
       "rate_limit_store.cluster_nodes[0] invalid value \"r2:70000\" (want host:port)"},
      {"store type case", WithMinimal("rate_limit_store: {type: Redis}\n"),
       "rate_limit_store.type invalid value \"Redis\" (want in_memory or redis)"},
      {"trusted proxies",
       WithMinimal("server: {trusted_proxies: [10.0.0.0/8, 192.0.2.1, '::1/128']}\n"), "<ok>"},
      {"trusted proxy not a range", WithMinimal("server: {trusted_proxies: [10.0.0.0/8, lb]}\n"),
       "server.trusted_proxies[1]: invalid CIDR \"lb\""},
      {"trusted proxy prefix too long", WithMinimal("server: {trusted_proxies: [10.0.0.0/40]}\n"),
       "server.trusted_proxies[0]: invalid CIDR \"10.0.0.0/40\""},
      {"proxy protocol without trusted proxies", WithMinimal("server: {proxy_protocol: true}\n"),
       "server.proxy_protocol requires server.trusted_proxies"},
  });
}

TEST(Validate, ServerBodyBudget) {
  RunCases({
      {"io threads automatic", WithMinimal("server: {io_threads: 0}\n"), "<ok>"},
      {"io threads four", WithMinimal("server: {io_threads: 4}\n"), "<ok>"},
      {"io threads negative", WithMinimal("server: {io_threads: -1}\n"),
       "server.io_threads must be from 0 (one per usable CPU) to 1024"},
      {"io threads too many", WithMinimal("server: {io_threads: 1025}\n"),
       "server.io_threads must be from 0 (one per usable CPU) to 1024"},
      {"total zero", WithMinimal("server: {max_buffered_body_bytes: 0}\n"),
       "server.max_buffered_body_bytes must be > 0"},
      {"total written empty", WithMinimal("server: {max_buffered_body_bytes: }\n"),
       "server.max_buffered_body_bytes must be > 0"},
      {"per client negative", WithMinimal("server: {max_buffered_body_bytes_per_client: -1}\n"),
       "server.max_buffered_body_bytes_per_client must be > 0"},
      {"per client over total",
       WithMinimal("server: {max_buffered_body_bytes: 1000, "
                   "max_buffered_body_bytes_per_client: 1001}\n"),
       "server.max_buffered_body_bytes_per_client must be <= server.max_buffered_body_bytes"},
      {"per client over the default total",
       WithMinimal("server: {max_buffered_body_bytes_per_client: 268435457}\n"),
       "server.max_buffered_body_bytes_per_client must be <= server.max_buffered_body_bytes"},
      {"equal bounds", WithMinimal("server: {max_buffered_body_bytes: 1000, "
                                   "max_buffered_body_bytes_per_client: 1000}\n"),
       "<ok>"},
  });
  // An absent per-client bound never exceeds a smaller total.
  Config c = MustLoad(WithMinimal("server: {max_buffered_body_bytes: 1048576}\n"));
  EXPECT_EQ(c.Server.MaxBufferedBodyBytes, 1048576);
  EXPECT_EQ(c.Server.MaxBufferedBodyBytesPerClient, 1048576);
  c = MustLoad(WithMinimal("server: {max_buffered_body_bytes_per_client: 1024}\n"));
  EXPECT_EQ(c.Server.MaxBufferedBodyBytes, 268435456);
  EXPECT_EQ(c.Server.MaxBufferedBodyBytesPerClient, 1024);
}

TEST(Validate, Metrics) {
  RunCases({
      {"own listener", WithMinimal("metrics: {listen: \"127.0.0.1:9464\", tool_labels: true}\n"),
       "<ok>"},
      {"off", WithMinimal("metrics: {enabled: false}\n"), "<ok>"},
      {"no port", WithMinimal("metrics: {listen: localhost}\n"),
       "metrics.listen must be host:port, got \"localhost\""},
      {"port out of range", WithMinimal("metrics: {listen: \"127.0.0.1:65536\"}\n"),
       "metrics.listen has an invalid port"},
      {"port zero", WithMinimal("metrics: {listen: \"127.0.0.1:0\"}\n"),
       "metrics.listen has an invalid port"},
      {"the main listener", WithMinimal("metrics: {listen: \":7332\"}\n"),
       "metrics.listen must differ from listen"},
  });
}

TEST(Validate, Log) {
  RunCases({
      {"every level and format",
       WithMinimal("log: {level: debug, format: json}\n"), "<ok>"},
      {"warn text", WithMinimal("log: {level: warn, format: text}\n"), "<ok>"},
      {"error", WithMinimal("log: {level: error}\n"), "<ok>"},
      {"level case", WithMinimal("log: {level: INFO}\n"),
       "log.level invalid value \"INFO\" (want debug, info, warn or error)"},
      {"level word", WithMinimal("log: {level: warning}\n"),
       "log.level invalid value \"warning\" (want debug, info, warn or error)"},
      {"format word", WithMinimal("log: {format: logfmt}\n"),
       "log.format invalid value \"logfmt\" (want text or json)"},
  });
}

TEST(Validate, AllowedOrigins) {
  const std::string tail =
      " is not an origin (scheme http or https, host, optional port; no path)";
  RunCases({
      {"origins", WithMinimal("allowed_origins: ['https://a.example', 'http://[::1]:3000', "
                              "'HTTP://B.example:80']\n"),
       "<ok>"},
      {"path", WithMinimal("allowed_origins: ['https://a.example/app']\n"),
       "allowed_origins[0]: \"https://a.example/app\"" + tail},
      {"null", WithMinimal("allowed_origins: [https://a.example, 'null']\n"),
       "allowed_origins[1]: \"null\"" + tail},
      {"wildcard", WithMinimal("allowed_origins: ['*']\n"), "allowed_origins[0]: \"*\"" + tail},
      {"scheme", WithMinimal("allowed_origins: ['ftp://a.example']\n"),
       "allowed_origins[0]: \"ftp://a.example\"" + tail},
      {"port", WithMinimal("allowed_origins: ['https://a.example:99999']\n"),
       "allowed_origins[0]: \"https://a.example:99999\"" + tail},
  });
}

TEST(Validate, UpstreamsRoutesDefault) {
  RunCases({
      {"upstream missing url", WithMinimal("upstreams: [{name: a}]\n"),
       "upstream[0] missing name or url"},
      {"upstream missing name",
       WithMinimal("upstreams: [{name: a, url: 'http://a'}, {url: 'http://b'}]\n"),
       "upstream[1] missing name or url"},
      {"upstream no scheme", WithMinimal("upstreams: [{name: a, url: 'example.com/mcp'}]\n"),
       "upstream[0].url: scheme must be http or https"},
      {"upstream host:port", WithMinimal("upstreams: [{name: a, url: 'localhost:8001'}]\n"),
       "upstream[0].url: scheme must be http or https"},
      {"upstream ftp", WithMinimal("upstreams: [{name: a, url: 'ftp://files.example'}]\n"),
       "upstream[0].url: scheme must be http or https"},
      {"upstream no host", WithMinimal("upstreams: [{name: a, url: 'http:///mcp'}]\n"),
       "upstream[0].url: host is required"},
      {"upstream port only", WithMinimal("upstreams: [{name: a, url: 'http://:8001'}]\n"),
       "upstream[0].url: host is required"},
      {"upstream upper-case scheme",
       WithMinimal("upstreams: [{name: a, url: 'HTTP://a.example'}]\n"), "<ok>"},
      {"upstream ipv6", WithMinimal("upstreams: [{name: a, url: 'http://[::1]:8001/mcp'}]\n"),
       "<ok>"},
      {"duplicate upstream before unknown route",
       WithMinimal("upstreams: [{name: a, url: 'http://a'}, {name: a, url: 'http://b'}]\n"
                   "routes: [{upstream: zz, match: {tool_name: x}}]\n"),
       "duplicate upstream name: a"},
      {"route missing upstream",
       WithMinimal(std::string(kUpstreams) + "routes: [{match: {tool_name: x}}]\n"),
       "route[0] missing upstream field"},
      {"route unknown upstream",
       WithMinimal(std::string(kUpstreams) + "routes: [{upstream: zz, match: {tool_name: x}}]\n"),
       "route[0] references unknown upstream \"zz\""},
      {"route ok", Route("tool_glob: 'fs_*'"), "<ok>"},
      {"route two tool matchers", Route("tool_name: a, tool_prefix: b"),
       "route[0].match: at most one tool matcher may be set"},
      {"route method", Route("tool_name: a, method: tools/call"),
       "route[0].match: method matcher is not supported for routes"},
      {"route direction", Route("tool_name: a, direction: client_to_server"),
       "route[0].match: direction matcher is not supported for routes"},
      {"route claims", Route("tool_name: a, claims: {scopes_in: [x]}"),
       "route[0].match: claims matcher is not supported for routes"},
      {"route claims only", Route("claims: {groups: [x]}"),
       "route[0].match: one tool matcher is required"},
      {"route empty claims ok", Route("tool_name_in: [a], claims: {groups: []}"), "<ok>"},
      {"default unknown", WithMinimal(std::string(kUpstreams) + "default_upstream: nope\n"),
       "default_upstream references unknown upstream \"nope\""},
      {"default known", WithMinimal(std::string(kUpstreams) + "default_upstream: git\n"), "<ok>"},
  });
}

TEST(Validate, Auth) {
  std::string many = "auth:\n  enabled: true\n  keys:\n";
  for (int i = 0; i < 1025; ++i) many += fmt::format("    - id: k{}\n", i);
  RunCases({
      {"oauth without auth",
       WithMinimal(fmt::format("auth: {{oauth: {{enabled: true, {}}}}}\n", kGoodOAuth)),
       "auth.enabled must be true when auth.oauth.enabled is true"},
      {"disabled auth unchecked", Auth("keys: [{id: '', hash: nonsense}]"), "<ok>"},
      {"no keys", Auth("enabled: true"), "auth.keys must be non-empty when auth.enabled is true"},
      {"oauth and no keys", OAuth(kGoodOAuth), "<ok>"},
      {"too many keys", WithMinimal(many), "auth.keys must not exceed 1024 entries (got 1025)"},
      {"key id",
       Auth(fmt::format("enabled: true, keys: [{{id: a, hash: '{0}'}}, {{hash: '{0}'}}]", kHash)),
       "auth.keys[1].id is required"},
      {"duplicate key id",
       Auth(fmt::format("enabled: true, keys: [{{id: a, hash: '{0}'}}, {{id: a, hash: '{0}'}}]",
                        kHash)),
       "duplicate auth key id \"a\""},
      {"bad hash", Auth("enabled: true, keys: [{id: a, hash: 'sha256$abc'}]"),
       "auth.keys[0].hash: expected argon2id$v=19$m=...,t=...,p=...$salt$key"},
      // One hash must not make every check exhaust memory or time.
      {"hash memory bound",
       Auth("enabled: true, keys: [{id: a, hash: 'argon2id$v=19$m=4294967295,t=3,p=2$"
            "c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc'}]"),
       "auth.keys[0].hash: argon2id memory 4294967295 KiB outside 16..262144"},
      {"hash passes bound",
       Auth("enabled: true, keys: [{id: a, hash: 'argon2id$v=19$m=65536,t=1000,p=2$"
            "c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc'}]"),
       "auth.keys[0].hash: argon2id passes 1000 outside 1..10"},
      {"key checks defaults", Auth(fmt::format("enabled: true, keys: [{{id: a, hash: '{}'}}], "
                                              "key_checks: {{max_parallel: 0}}", kHash)),
       "<ok>"},
      {"key checks parallel",
       Auth(fmt::format("enabled: true, keys: [{{id: a, hash: '{}'}}], "
                        "key_checks: {{max_parallel: 65}}", kHash)),
       "auth.key_checks.max_parallel must be within 0..64 (got 65)"},
      {"key checks negative parallel",
       Auth(fmt::format("enabled: true, keys: [{{id: a, hash: '{}'}}], "
                        "key_checks: {{max_parallel: -1}}", kHash)),
       "auth.key_checks.max_parallel must be within 0..64 (got -1)"},
      {"key checks memory",
       Auth(fmt::format("enabled: true, keys: [{{id: a, hash: '{}'}}], "
                        "key_checks: {{max_memory_mb: -5}}", kHash)),
       "auth.key_checks.max_memory_mb must be >= 0"},
      {"key checks memory below a key's",
       Auth(fmt::format("enabled: true, keys: [{{id: a, hash: '{}'}}], "
                        "key_checks: {{max_memory_mb: 63}}", kHash)),
       "auth.key_checks.max_memory_mb 63 is below the 64 MB that key \"a\" needs"},
      {"key checks memory fits", Auth(fmt::format("enabled: true, keys: [{{id: a, hash: '{}'}}], "
                                                "key_checks: {{max_memory_mb: 64}}", kHash)),
       "<ok>"},
      {"key checks rate",
       Auth(fmt::format("enabled: true, keys: [{{id: a, hash: '{}'}}], "
                        "key_checks: {{per_client_per_second: -0.5}}", kHash)),
       "auth.key_checks.per_client_per_second must be >= 0"},
      {"key checks burst",
       Auth(fmt::format("enabled: true, keys: [{{id: a, hash: '{}'}}], "
                        "key_checks: {{per_client_burst: -1}}", kHash)),
       "auth.key_checks.per_client_burst must be >= 0"},
      {"issuer required", OAuth("audience: a, jwks_url: 'https://j'"),
       "auth.oauth.issuer required when oauth enabled"},
      {"issuer without scheme", OAuth("issuer: idp.example/x, audience: a, jwks_url: 'https://j'"),
       "auth.oauth.issuer: scheme must be http or https"},
      {"audience required", OAuth("issuer: 'https://i', jwks_url: 'https://j'"),
       "auth.oauth.audience required when oauth enabled"},
      {"jwks required", OAuth("issuer: 'https://i', audience: a"),
       "auth.oauth.jwks_url required when oauth enabled"},
      {"jwks host", OAuth("issuer: 'https://i', audience: a, jwks_url: 'https:/keys'"),
       "auth.oauth.jwks_url: host is required"},
      // A plain-http key set is taken only from this machine or when explicitly allowed.
      {"jwks http", OAuth("issuer: 'https://i', audience: a, jwks_url: 'http://idp.example/k'"),
       "auth.oauth.jwks_url http requires allow_insecure: true unless the host is loopback"},
      {"jwks http upper case",
       OAuth("issuer: 'https://i', audience: a, jwks_url: 'HTTP://10.0.0.1:8080/k'"),
       "auth.oauth.jwks_url http requires allow_insecure: true unless the host is loopback"},
      {"jwks http allowed",
       OAuth("issuer: 'https://i', audience: a, jwks_url: 'http://idp/k', allow_insecure: true"),
       "<ok>"},
      {"jwks http localhost",
       OAuth("issuer: 'https://i', audience: a, jwks_url: 'http://LocalHost:9/k'"),
       "<ok>"},
      {"jwks http 127/8", OAuth("issuer: 'https://i', audience: a, jwks_url: 'http://127.8.0.1/k'"),
       "<ok>"},
      {"jwks http ::1", OAuth("issuer: 'https://i', audience: a, jwks_url: 'http://[::1]:9/k'"),
       "<ok>"},
      {"public url", OAuth(fmt::format("{}, public_url: 'ws://gw'", kGoodOAuth)),
       "auth.oauth.public_url: scheme must be http or https"},
      {"public url ok", OAuth(fmt::format("{}, public_url: 'https://gw.example'", kGoodOAuth)),
       "<ok>"},
  });
  // An unparsable URL reports the parser's own words.
  EXPECT_EQ(LoadError(OAuth("issuer: 'http://[::1', audience: a, jwks_url: 'https://j'")),
            "validate config: auth.oauth.issuer: parse \"http://[::1\": malformed URL (mismatch)");
  EXPECT_EQ(
      LoadError(OAuth("issuer: 'http://idp:abc', audience: a, jwks_url: 'https://j'")),
      "validate config: auth.oauth.issuer: parse \"http://idp:abc\": invalid port \":abc\" after host");
}

using halyx::testsupport::LogCapture;

TEST(Validate, ExpiredKeyWarnsOnly) {
  LogCapture log;
  Config c = MustLoad(
      Auth(fmt::format("enabled: true, keys: [{{id: old, hash: '{0}', expires_at: "
                       "2001-02-03T04:05:06Z}}, {{id: new, hash: '{0}', expires_at: 2200-01-01}}]",
                       kHash)));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find(
          " WARN auth key is expired at config load id=old expires_at=2001-02-03T04:05:06.000Z"),
      std::string::npos)
      << lines[0];
  // An injected clock decides what is expired.
  LogCapture later;
  ASSERT_TRUE(
      c.Validate(base::Time::FromUnixNanos(std::numeric_limits<int64_t>::max())).has_value());
  EXPECT_EQ(later.lines().size(), 2u);
}

TEST(Validate, AuditAndSinks) {
  RunCases({
      {"path required", "listen: x\n", "audit.path is required"},
      {"size negative", WithMinimal("  max_size_mb: -1\n"), "audit.max_size_mb must be >= 0"},
      {"backups negative", WithMinimal("  max_backups: -1\n"), "audit.max_backups must be >= 0"},
      {"age negative", WithMinimal("  max_age: -1h\n"), "audit.max_age must be >= 0"},
      {"retention", WithMinimal("  max_backups: 3\n  max_age: 48h\n"), "<ok>"},
      {"s3 bucket", Sink("type: s3, region: r"), "audit.sinks[0].bucket is required"},
      {"s3 region", Sink("type: s3, bucket: b"), "audit.sinks[0].region is required"},
      {"gcs bucket", Sink("type: gcs"), "audit.sinks[0].bucket is required"},
      {"gcs ok", Sink("type: gcs, bucket: b"), "<ok>"},
      {"unknown type", Sink("type: S3"), "audit.sinks[0].type invalid value \"S3\""},
      {"missing type", Sink("bucket: b"), "audit.sinks[0].type invalid value \"\""},
      {"kafka brokers", Sink("type: kafka, topic: t"), "audit.sinks[0]: brokers must be non-empty"},
      {"kafka broker no port", Sink("type: kafka, brokers: [kafka1], topic: t"),
       "audit.sinks[0]: brokers[0] must be host:port"},
      {"kafka broker empty port", Sink("type: kafka, brokers: ['k:9092', 'k:'], topic: t"),
       "audit.sinks[0]: brokers[1] must be host:port"},
      {"kafka broker empty host", Sink("type: kafka, brokers: [':9092'], topic: t"),
       "audit.sinks[0]: brokers[0] must be host:port"},
      {"kafka broker bare ipv6", Sink("type: kafka, brokers: ['::1:9092'], topic: t"),
       "audit.sinks[0]: brokers[0] must be host:port"},
      {"kafka broker bracketed ipv6", Sink("type: kafka, brokers: ['[::1]:9092'], topic: t"),
       "<ok>"},
      {"kafka topic", Sink("type: kafka, brokers: ['k:1']"), "audit.sinks[0]: topic is required"},
      {"kafka topic blank", Sink("type: kafka, brokers: ['k:1'], topic: 'a b'"),
       "audit.sinks[0]: topic must not contain whitespace"},
      {"kafka topic tab", Sink("type: kafka, brokers: ['k:1'], topic: \"a\\tb\""),
       "audit.sinks[0]: topic must not contain whitespace"},
      {"kafka strategy",
       Sink("type: kafka, brokers: ['k:1'], topic: t, partition_strategy: random"),
       "audit.sinks[0]: partition_strategy must be round_robin, hash, or sticky"},
      {"kafka key", Sink("type: kafka, brokers: ['k:1'], topic: t, partition_key: user"),
       "audit.sinks[0]: partition_key must be session_id, auth_key_id, tool_name, method, or "
       "request_id"},
      {"kafka acks", Sink("type: kafka, brokers: ['k:1'], topic: t, acks: '-1'"),
       "audit.sinks[0]: acks must be 0, 1, or all"},
      {"kafka compression", Sink("type: kafka, brokers: ['k:1'], topic: t, compression: brotli"),
       "audit.sinks[0]: compression must be none, gzip, snappy, lz4, or zstd"},
      {"kafka tls", Sink("type: kafka, brokers: ['k:1'], topic: t, tls: {key_file: /k}"),
       "audit.sinks[0]: tls.cert_file is required when tls.key_file is set"},
      {"kafka sasl",
       Sink("type: kafka, brokers: ['k:1'], topic: t, sasl: {mechanism: SCRAM-SHA-256}"),
       "audit.sinks[0]: sasl.mechanism must be plain, scram-sha-256, or scram-sha-512"},
      {"kafka ok",
       Sink("type: kafka, brokers: ['k1:9092', 'k2:9092'], topic: audit, partition_strategy: "
            "sticky, "
            "partition_key: request_id, acks: all, compression: zstd"),
       "<ok>"},
      {"webhook no scheme", Sink("type: webhook, url: '/hook'"),
       "audit.sinks[0]: url must include scheme and host"},
      {"webhook no url", Sink("type: webhook"), "audit.sinks[0]: url must include scheme and host"},
      {"webhook http", Sink("type: webhook, url: 'http://h/x'"),
       "audit.sinks[0]: webhook http requires allow_insecure: true"},
      {"webhook http allowed", Sink("type: webhook, url: 'http://h/x', allow_insecure: true"),
       "<ok>"},
      {"webhook scheme", Sink("type: webhook, url: 'ftp://h/x'"),
       "audit.sinks[0]: url scheme must be http or https"},
      {"webhook method case", Sink("type: webhook, url: 'https://h', method: post"),
       "audit.sinks[0]: method must be POST or PUT"},
      {"webhook put", Sink("type: webhook, url: 'https://h', method: PUT"), "<ok>"},
      {"webhook batch", Sink("type: webhook, url: 'https://h', flush_batch_bytes: -1"),
       "audit.sinks[0]: flush batch limits must be positive"},
      {"webhook backoff", Sink("type: webhook, url: 'https://h', retry: {backoff: random}"),
       "audit.sinks[0]: retry.backoff must be linear or exponential"},
      {"second sink indexed",
       WithMinimal("  sinks:\n    - {type: gcs, bucket: b}\n    - {type: s3, bucket: b}\n"),
       "audit.sinks[1].region is required"},
  });
  std::string err = LoadError(Sink("type: webhook, url: 'http://a b'"));
  EXPECT_TRUE(err.starts_with("validate config: audit.sinks[0]: url: parse \"http://a b\": "))
      << err;
}

TEST(Validate, AuditDefaults) {
  Config c = MustLoad(
      WithMinimal("  sinks:\n"
                  "    - {type: s3, bucket: b, region: r, object_lock: true}\n"
                  "    - {type: s3, bucket: b, region: r, object_lock: true, retention_days: 30}\n"
                  "    - {type: s3, bucket: b, region: r}\n"
                  "    - {type: webhook, url: 'https://h'}\n"));
  EXPECT_EQ(c.Audit.Sinks[0].RetentionDays, 2555);
  EXPECT_EQ(c.Audit.Sinks[1].RetentionDays, 30);
  EXPECT_EQ(c.Audit.Sinks[2].RetentionDays, 0);
  EXPECT_EQ(c.Audit.Sinks[3].Method, "POST");
}

TEST(Validate, WebhookHeadersExpanded) {
  testing::ScopedEnv token("HALYX_TEST_HOOK_TOKEN", "s3cret");
  Config c =
      MustLoad(Sink("type: webhook, url: 'https://h', headers: {Authorization: 'Bearer "
                    "${HALYX_TEST_HOOK_TOKEN}', "
                    "X-Plain: v, X-Unset: '$HALYX_TEST_NO_SUCH_VAR'}"));
  EXPECT_EQ(c.Audit.Sinks[0].Headers.at("Authorization"), "Bearer s3cret");
  EXPECT_EQ(c.Audit.Sinks[0].Headers.at("X-Plain"), "v");
  EXPECT_EQ(c.Audit.Sinks[0].Headers.at("X-Unset"), "");
}

TEST(Validate, SinkTLSFiles) {
  testing::TempDir dir;
  std::string cert = dir.Write("cert.pem", kCertPEM);
  std::string key = dir.Write("key.pem", kKeyPEM);
  std::string other = dir.Write("other.pem", kOtherKeyPEM);
  std::string junk = dir.Write("junk.pem", "not pem at all\n");
  std::string missing = dir.path() + "/missing.pem";
  auto hook = [](std::string_view tls) {
    return Sink(fmt::format("type: webhook, url: 'https://h', tls: {{{}}}", tls));
  };
  RunCases({
      {"pair ok with ca",
       hook(fmt::format("cert_file: {}, key_file: {}, ca_file: {}", cert, key, cert)), "<ok>"},
      {"checked when disabled", hook(fmt::format("enabled: false, cert_file: {}", cert)),
       "audit.sinks[0]: tls.key_file is required when tls.cert_file is set"},
      {"mismatched pair", hook(fmt::format("cert_file: {}, key_file: {}", cert, other)),
       "audit.sinks[0]: tls client key pair: tls: private key does not match public key"},
      {"missing cert file", hook(fmt::format("cert_file: {}, key_file: {}", missing, key)),
       fmt::format("audit.sinks[0]: tls client key pair: open {}: no such file or directory",
                   missing)},
      {"key is not pem", hook(fmt::format("cert_file: {}, key_file: {}", cert, junk)),
       "audit.sinks[0]: tls client key pair: tls: failed to find any PEM data in key input"},
      {"cert is not pem", hook(fmt::format("cert_file: {}, key_file: {}", junk, key)),
       "audit.sinks[0]: tls client key pair: tls: failed to find any PEM data in certificate "
       "input"},
      {"ca unreadable", hook(fmt::format("ca_file: {}", missing)),
       fmt::format("audit.sinks[0]: tls.ca_file: open {}: no such file or directory", missing)},
      {"ca without certificate", hook(fmt::format("ca_file: {}", key)),
       "audit.sinks[0]: tls.ca_file must contain at least one PEM certificate"},
      {"kafka sink tls too",
       Sink(fmt::format("type: kafka, brokers: ['k:1'], topic: t, tls: {{ca_file: {}}}", junk)),
       "audit.sinks[0]: tls.ca_file must contain at least one PEM certificate"},
  });
}

TEST(Validate, KafkaCredentialWarnings) {
  testing::ScopedEnv user("HALYX_TEST_KAFKA_USER", "alice");
  testing::ScopedEnv pass("HALYX_TEST_KAFKA_PASS", nullptr);
  LogCapture log;
  MustLoad(
      Sink("type: kafka, brokers: ['k:1'], topic: t, sasl: {mechanism: plain, username_env: "
           "HALYX_TEST_KAFKA_USER, "
           "password_env: HALYX_TEST_KAFKA_PASS}"));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find(
          " WARN kafka sasl password env var is empty at config load env=HALYX_TEST_KAFKA_PASS"),
      std::string::npos)
      << lines[0];
  // Without a mechanism the variables are not consulted.
  LogCapture quiet;
  MustLoad(
      Sink("type: kafka, brokers: ['k:1'], topic: t, sasl: {password_env: HALYX_TEST_KAFKA_PASS}"));
  EXPECT_TRUE(quiet.lines().empty());
}

TEST(Validate, Policy) {
  RunCases({
      {"default action", WithMinimal("policy: {default_action: Deny}\n"),
       "policy.default_action invalid value \"Deny\""},
      {"rule id", Rule("action: deny"), "policy.rules[0].id is required"},
      {"duplicate rule id",
       WithMinimal(
           "policy:\n  rules:\n    - {id: r1, action: deny}\n    - {id: r1, action: allow}\n"),
       "duplicate policy rule id \"r1\""},
      {"action", Rule("id: r, action: block"), "policy.rules[0] invalid action \"block\""},
      {"action missing", Rule("id: r"), "policy.rules[0] invalid action \"\""},
      {"two tool matchers", Rule("id: r, action: deny, when: {tool_name: a, tool_prefix: b}"),
       "policy.rules[0].when: at most one tool matcher may be set"},
      {"name_in counts", Rule("id: r, action: deny, when: {tool_glob: a, tool_name_in: [a]}"),
       "policy.rules[0].when: at most one tool matcher may be set"},
      {"bad glob", Rule("id: r, action: deny, when: {tool_glob: 'fs_[a-'}"),
       "policy.rules[0].when: tool_glob: syntax error in pattern"},
      {"glob trailing escape", Rule("id: r, action: deny, when: {tool_glob: 'fs\\'}"),
       "policy.rules[0].when: tool_glob: syntax error in pattern"},
      {"glob empty class", Rule("id: r, action: deny, when: {tool_glob: 'a[]'}"),
       "policy.rules[0].when: tool_glob: syntax error in pattern"},
      {"glob invalid UTF-8 in class", Rule("id: r, action: deny, when: {tool_glob: 'fs_[\xff]'}"),
       "policy.rules[0].when: tool_glob: syntax error in pattern"},
      {"good globs", Rule("id: r, action: deny, when: {tool_glob: 'fs_[^a-c]?\\*x[\\]]*'}"),
       "<ok>"},
      {"bad regex", Rule("id: r, action: deny, when: {tool_regex: '(fs'}"),
       "policy.rules[0].when: tool_regex: error parsing regexp: missing ): (fs"},
      {"regex ok", Rule("id: r, action: deny, when: {tool_regex: 'fs_(read|write)'}"), "<ok>"},
      {"direction", Rule("id: r, action: deny, when: {direction: inbound}"),
       "policy.rules[0].when: match.direction must be empty, client_to_server, or "
       "server_to_client; got \"inbound\""},
      {"bare when", Rule("id: r, action: allow, when: {}"), "<ok>"},
      {"method unchecked", Rule("id: r, action: allow, when: {method: anything at all}"), "<ok>"},
      {"jsonpath reserved",
       Rule("id: r, action: redact, redact: [{regex: a}, {jsonpath: $.x, regex: b}]"),
       "policy.rules[0].redact[1]: jsonpath scoping is reserved for v1.1; remove the field \u2014 "
       "regex applies globally over "
       "the request body in v1"},
      {"redact regex", Rule("id: r, action: redact, redact: [{replacement: x}]"),
       "policy.rules[0].redact[0]: regex is required"},
      {"redact of other actions ignored", Rule("id: r, action: deny, redact: [{jsonpath: x}]"),
       "<ok>"},
      {"redact patterns not compiled here", Rule("id: r, action: redact, redact: [{regex: '(('}]"),
       "<ok>"},
      {"rate limit unchecked", Rule("id: r, action: rate_limit, tokens_per_second: -1"), "<ok>"},
  });
}

TEST(Validate, ToolSearch) {
  RunCases({
      {"disabled keeps mode", WithMinimal("tool_search: {mode: fast}\n"), "<ok>"},
      {"enabled bad mode", WithMinimal("tool_search: {enabled: true, mode: fast}\n"),
       "tool_search.mode must be passthrough or synthesize, got \"fast\""},
  });
  Config c = MustLoad(
      WithMinimal("tool_search: {enabled: true, refresh_interval: -1s, max_results: -2}\n"));
  EXPECT_EQ(c.ToolSearch.RefreshInterval, -1s);
  EXPECT_EQ(c.ToolSearch.MaxResults, -2);
}

TEST(Validate, OrderAcrossSections) {
  // Upstreams are checked before auth, auth before audit, audit before policy.
  RunCases({
      {"auth before audit sinks",
       "listen: x\nauth: {enabled: true}\naudit: {path: /a, sinks: [{type: x}]}\n",
       "auth.keys must be non-empty when auth.enabled is true"},
      {"audit before policy", Sink("type: x") + "policy: {default_action: x}\n",
       "audit.sinks[0].type invalid value \"x\""},
      {"policy before tool search",
       WithMinimal("policy: {default_action: x}\ntool_search: {enabled: true, mode: x}\n"),
       "policy.default_action invalid value \"x\""},
  });
}

TEST(Validate, HelpersDirectly) {
  EXPECT_TRUE(validateHTTPURL("https://a.example:8443/x?y#z").has_value());
  EXPECT_EQ(validateHTTPURL("mailto:a@b").error().message(), "scheme must be http or https");
  EXPECT_EQ(validateHTTPURL("").error().message(), "scheme must be http or https");
  Match m;
  m.toolNameInSet = true;
  EXPECT_EQ(validateMatch(m).error().message(), "tool_name_in must be non-empty");
  m.ToolNameIn = {"a"};
  EXPECT_TRUE(validateRouteMatch(m).has_value());
}

TEST(Validate, ListenAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:7332", ""},
      {":7332", ""},
      {"[::1]:1", ""},
      {"gateway-1.example.com:65535", ""},
      {"localhost:8080", ""},
      {"127.0.0.1:99999", "listen \"127.0.0.1:99999\": port \"99999\" is not a number from 1 to 65535"},
      {"127.0.0.1:0", "listen \"127.0.0.1:0\": port \"0\" is not a number from 1 to 65535"},
      {"127.0.0.1:", "listen \"127.0.0.1:\": port \"\" is not a number from 1 to 65535"},
      {":http", "listen \":http\": port \"http\" is not a number from 1 to 65535"},
      {"127.0.0.1", "listen \"127.0.0.1\": want host:port, as \"127.0.0.1:7332\" or \":7332\""},
      {"::1:80", "listen \"::1:80\": want host:port, as \"127.0.0.1:7332\" or \":7332\""},
      {"[1.2.3.4]:80", "listen \"[1.2.3.4]:80\": \"1.2.3.4\" in brackets is not an IPv6 address"},
      {"bad_host:80", "listen \"bad_host:80\": host \"bad_host\" is neither an IP address nor a host name"},
      {"-a.example:80", "listen \"-a.example:80\": host \"-a.example\" is neither an IP address nor a host name"},
  };
  for (const auto& [listen, err] : cases) {
    SCOPED_TRACE(listen);
    const auto st = ValidateListen(listen);
    EXPECT_EQ(st ? "" : st.error().message(), err);
  }
}

}  // namespace
}  // namespace halyx::config
