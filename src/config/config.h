// The configuration file's schema, its strict loading and its validation.
//
// Field names follow the configuration's documented record names; YAML keys are the snake_case
// names in the comments. A Config comes only from Load, which has already validated it; it is a
// plain value, read-only afterwards, and safe to share across threads once built.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace halyx::config {

// tls: the listener's certificate.
struct TLSConfig {
  std::string CertFile;  // cert_file
  std::string KeyFile;   // key_file
  std::string ClientCA;  // client_ca: when set, client certificates are required

  // True when any of the three is set; also picks "https" for derived addresses.
  bool Enabled() const { return !CertFile.empty() || !KeyFile.empty() || !ClientCA.empty(); }
};

// input_rate_limit
struct InputRateLimitConfig {
  bool Enabled = false;          // enabled
  double RequestsPerSecond = 0;  // requests_per_second
  int64_t Burst = 0;             // burst
};

// One element of upstreams.
struct Upstream {
  std::string Name;  // name
  std::string URL;   // url

  bool operator==(const Upstream&) const = default;
};

// claims of a Match.
struct ClaimMatch {
  std::vector<std::string> Groups;     // groups: caller holds every one
  std::vector<std::string> GroupsIn;   // groups_in: caller holds at least one
  std::vector<std::string> ScopesIn;   // scopes_in: caller holds at least one
  std::vector<std::string> SubjectIn;  // subject_in: caller's subject is one of them

  bool isEmpty() const {
    return Groups.empty() && GroupsIn.empty() && ScopesIn.empty() && SubjectIn.empty();
  }
  bool operator==(const ClaimMatch&) const = default;
};

// A route's match and a policy rule's when.
struct Match {
  std::string ToolPrefix;               // tool_prefix
  std::string ToolName;                 // tool_name ("*" matches everything)
  std::string ToolGlob;                 // tool_glob
  std::string ToolRegex;                // tool_regex (anchored to the whole name)
  std::vector<std::string> ToolNameIn;  // tool_name_in
  std::string Method;                   // method
  std::string Direction;                // direction: client_to_server | server_to_client
  ClaimMatch Claims;                    // claims
  // True when the mapping had the key tool_name_in, even with an empty list.
  bool toolNameInSet = false;

  bool operator==(const Match&) const = default;
};

// One element of routes.
struct Route {
  config::Match Match;   // match
  std::string Upstream;  // upstream: name of a configured upstream

  bool operator==(const Route&) const = default;
};

// One element of auth.keys.
struct AuthKey {
  std::string ID;                             // id
  std::string Hash;                           // hash: argon2id hash string
  std::vector<std::string> Scopes;            // scopes
  base::Time CreatedAt = base::Time::Zero();  // created_at
  base::Time ExpiresAt = base::Time::Zero();  // expires_at; zero means never
};

// auth.oauth.cimd: defaults are applied by the fetcher.
struct CIMDConfig {
  bool Enabled = false;        // enabled
  base::Duration Timeout{0};   // timeout
  int64_t MaxBodyBytes = 0;    // max_body_bytes
  base::Duration CacheTTL{0};  // cache_ttl
};

// auth.oauth
struct OAuthConfig {
  bool Enabled = false;                     // enabled
  std::string Issuer;                       // issuer
  std::string Audience;                     // audience
  std::string JWKSURL;                      // jwks_url
  std::vector<std::string> RequiredScopes;  // required_scopes
  base::Duration JWKSCacheTTL{0};           // jwks_cache_ttl
  base::Duration Leeway{0};                 // leeway
  bool AllowTokensWithoutExpiry = false;    // allow_tokens_without_expiry
  std::string MetadataPath;                 // metadata_path
  std::string PublicURL;                    // public_url
  CIMDConfig CIMD;                          // cimd
  bool AllowInsecure = false;               // allow_insecure: a plain-http jwks_url off loopback
};

// auth.key_checks: zeros are filled in by the key store.
struct KeyChecksConfig {
  int64_t MaxParallel = 0;         // max_parallel
  int64_t MaxMemoryMB = 0;         // max_memory_mb
  double PerClientPerSecond = 0;   // per_client_per_second
  int64_t PerClientBurst = 0;      // per_client_burst

  bool operator==(const KeyChecksConfig&) const = default;
};

// auth
struct AuthConfig {
  bool Enabled = false;       // enabled
  std::string Header;         // header
  std::string Scheme;         // scheme
  bool SchemeSet = false;     // the mapping had the key scheme
  std::vector<AuthKey> Keys;  // keys
  KeyChecksConfig KeyChecks;  // key_checks
  OAuthConfig OAuth;          // oauth

  std::string EffectiveHeader() const { return Header.empty() ? "Authorization" : Header; }
  // An explicitly written empty scheme stays empty; an absent one is "Bearer".
  std::string EffectiveScheme() const { return (SchemeSet || !Scheme.empty()) ? Scheme : "Bearer"; }
};

// identity: Load fills "sub" and "groups" for empty values.
struct IdentityConfig {
  std::string PrincipalClaim;  // principal_claim
  std::string GroupsClaim;     // groups_claim
};

// One element of a rule's redact.
struct RedactRule {
  std::string JSONPath;     // jsonpath (reserved, must be empty)
  std::string Regex;        // regex
  std::string Replacement;  // replacement
};

// One element of policy.rules.
struct Rule {
  std::string ID;                  // id
  std::string Action;              // action: allow | deny | redact | strip_app | rate_limit
  config::Match When;              // when
  std::vector<RedactRule> Redact;  // redact
  double TokensPerSecond = 0;      // tokens_per_second
  int64_t Burst = 0;               // burst
};

// policy
struct PolicyConfig {
  std::string DefaultAction;  // default_action: "" | allow | deny
  std::vector<Rule> Rules;    // rules
};

// telemetry.customer and telemetry.operator
struct ExporterConfig {
  bool Enabled = false;                              // enabled
  std::string Endpoint;                              // endpoint
  std::string ServiceName;                           // service_name
  std::map<std::string, std::string> ResourceAttrs;  // resource_attrs

  bool operator==(const ExporterConfig&) const = default;
};

// telemetry
struct TelemetryConfig {
  ExporterConfig Customer;  // customer
  ExporterConfig Operator;  // operator

  bool operator==(const TelemetryConfig&) const = default;
};

// tls of an audit sink.
struct SinkTLSConfig {
  bool Enabled = false;     // enabled
  std::string CAFile;       // ca_file
  std::string CertFile;     // cert_file
  std::string KeyFile;      // key_file
  bool SkipVerify = false;  // skip_verify
};

// sasl of a Kafka sink: names of environment variables, never the credentials.
struct KafkaSASLConfig {
  std::string Mechanism;    // mechanism: plain | scram-sha-256 | scram-sha-512
  std::string UsernameEnv;  // username_env
  std::string PasswordEnv;  // password_env
};

// retry of a sink.
struct RetryConfig {
  int64_t MaxAttempts = 0;            // max_attempts
  std::string Backoff;                // backoff: linear | exponential
  base::Duration InitialInterval{0};  // initial_interval
  base::Duration MaxInterval{0};      // max_interval
};

// One element of audit.sinks; Type says which fields apply.
struct AuditSink {
  std::string Type;                            // type: s3 | gcs | kafka | webhook
  std::string Bucket;                          // bucket
  std::string Prefix;                          // prefix
  std::string Region;                          // region
  std::vector<std::string> Brokers;            // brokers
  std::string Topic;                           // topic
  std::string PartitionStrategy;               // partition_strategy
  std::string PartitionKey;                    // partition_key
  std::string Acks;                            // acks
  std::string Compression;                     // compression
  std::string URL;                             // url
  std::string Method;                          // method
  std::map<std::string, std::string> Headers;  // headers (environment-expanded by Validate)
  bool AllowInsecure = false;                  // allow_insecure
  base::Duration FlushInterval{0};             // flush_interval
  int64_t FlushBatchLines = 0;                 // flush_batch_lines
  int64_t FlushBatchBytes = 0;                 // flush_batch_bytes
  bool Compress = false;                       // compress
  bool ObjectLock = false;                     // object_lock
  int64_t RetentionDays = 0;                   // retention_days
  SinkTLSConfig SinkTLS;                       // tls
  KafkaSASLConfig SASL;                        // sasl
  RetryConfig Retry;                           // retry
};

// audit
struct AuditConfig {
  std::string Path;                 // path
  int64_t MaxSizeMB = 0;            // max_size_mb (MiB)
  bool CompressRotated = false;     // compress_rotated
  bool CompressRotatedSet = false;  // the mapping had the key compress_rotated
  int64_t MaxBackups = 0;           // max_backups: rotated files kept (0: all)
  base::Duration MaxAge{0};         // max_age: rotated files older are deleted (0: no limit)
  std::vector<AuditSink> Sinks;     // sinks
};

// tool_search
struct ToolSearchConfig {
  bool Enabled = false;               // enabled
  std::string Mode;                   // mode: passthrough | synthesize
  base::Duration RefreshInterval{0};  // refresh_interval
  int64_t MaxResults = 0;             // max_results

  bool operator==(const ToolSearchConfig&) const = default;
};

// tls of rate_limit_store.
struct RateLimitStoreTLS {
  bool Enabled = false;  // enabled
  std::string CAFile;    // ca_file
};

// rate_limit_store
struct RateLimitStoreConfig {
  std::string Type;                    // type: "" | in_memory | redis
  std::string URL;                     // url (environment-expanded by Load)
  std::string KeyPrefix;               // key_prefix
  base::Duration OperationTimeout{0};  // operation_timeout
  std::optional<bool> FailOpen;        // fail_open: absent, true or false
  RateLimitStoreTLS TLS;               // tls
  bool Cluster = false;                // cluster: url is the first seed of a Redis Cluster
  std::vector<std::string> ClusterNodes;  // cluster_nodes: more seeds, host:port

  bool IsRedis() const { return Type == "redis"; }
  bool EffectiveFailOpen() const { return FailOpen.value_or(true); }
};

// shutdown
struct ShutdownConfig {
  base::Duration Grace{0};              // grace; Validate sets 0 to 30s
  base::Duration DrainSignalWindow{0};  // drain_signal_window
};

// server: the listener's view of its clients and the limits that protect the process itself.
struct ServerConfig {
  // trusted_proxies: CIDRs (IPv4 or IPv6) of the load balancers whose word on the client's
  // address is taken; empty: the TCP peer is the client.
  std::vector<std::string> TrustedProxies;
  // proxy_protocol: connections from trusted proxies begin with a PROXY protocol header (v1 or
  // v2) instead of carrying X-Forwarded-For.
  bool ProxyProtocol = false;
  // max_buffered_body_bytes: request body bytes held in memory at once by the whole process;
  // Validate sets an absent one to 256 MiB.
  int64_t MaxBufferedBodyBytes = 0;
  // max_buffered_body_bytes_per_client: the same per client address; absent: 32 MiB, or the
  // total when that is smaller.
  int64_t MaxBufferedBodyBytesPerClient = 0;
  // io_threads: I/O threads; 0 means one per CPU the process may use (affinity, cgroup quota).
  int64_t IOThreads = 0;
  bool MaxBufferedBodyBytesSet = false;           // (not a key) written in the file
  bool MaxBufferedBodyBytesPerClientSet = false;  // (not a key) written in the file

  bool operator==(const ServerConfig&) const = default;
};

// metrics
struct MetricsConfig {
  // enabled: absent means on when nothing but this machine can scrape it (the main listener on
  // loopback) or when metrics.listen names an address for it; traffic figures are not for
  // every client of a public port.
  std::optional<bool> Enabled;
  std::string Listen;       // listen: GET /metrics only there, not on the main listener
  bool ToolLabels = false;  // tool_labels

  bool operator==(const MetricsConfig&) const = default;
};

// log: the process log on standard error.
struct LogConfig {
  std::string Level;   // level: debug | info | warn | error; empty means info
  std::string Format;  // format: text | json; empty means text

  std::string_view EffectiveLevel() const {
    return Level.empty() ? std::string_view("info") : std::string_view(Level);
  }
  std::string_view EffectiveFormat() const {
    return Format.empty() ? std::string_view("text") : std::string_view(Format);
  }
};

// The root mapping.
struct Config {
  std::string Listen;                       // listen
  TLSConfig TLS;                            // tls
  InputRateLimitConfig InputRateLimit;      // input_rate_limit
  std::vector<config::Upstream> Upstreams;  // upstreams
  std::vector<Route> Routes;                // routes
  std::string DefaultUpstream;              // default_upstream
  std::vector<std::string> AllowedOrigins;  // allowed_origins
  AuthConfig Auth;                          // auth
  IdentityConfig Identity;                  // identity
  PolicyConfig Policy;                      // policy
  TelemetryConfig Telemetry;                // telemetry
  AuditConfig Audit;                        // audit
  ToolSearchConfig ToolSearch;              // tool_search
  int64_t MaxSSEFrameBytes = 0;             // max_sse_frame_bytes
  RateLimitStoreConfig RateLimitStore;      // rate_limit_store
  ShutdownConfig Shutdown;                  // shutdown
  ServerConfig Server;                      // server
  MetricsConfig Metrics;                    // metrics
  LogConfig Log;                            // log

  // Checks every rule, stopping at the first failure, and fills the defaults that validation
  // owns. `now` decides which API keys are reported as expired (a warning, not an error).
  // Reads the environment (webhook headers, Kafka credential names) and the sink TLS files.
  base::Status Validate(base::Time now);
  base::Status Validate() { return Validate(base::Now()); }
};

// Reads, strictly decodes, defaults, expands and validates the file at `path`. Every error
// begins with "read config: ", "parse yaml: " or "validate config: ". Never throws.
base::Result<Config> Load(const std::string& path);

// Same as Load on text already in memory (no "read config" step). For tests and tools.
base::Result<Config> LoadFromString(std::string_view yaml);

// "$NAME" and "${NAME}" replaced by the variable's value; unset variables become empty.
std::string ExpandEnv(std::string_view s);

// Checks an address the gateway will call or advertise: a URL with scheme http or https and a
// host. Errors: the URL parser's message, "scheme must be http or https", "host is required".
base::Status validateHTTPURL(std::string_view url);

// Checks the listener address: host:port with a port from 1 to 65535 and a host that is empty
// (every interface), an IP literal ("[::1]" for IPv6) or a host name.
base::Status ValidateListen(std::string_view listen);

// The tool/method/direction checks of a rule's when (validateMatch) and a route's match
// (validateRouteMatch, which adds the route-only restrictions).
base::Status validateMatch(const Match& m);
base::Status validateRouteMatch(const Match& m);

}  // namespace halyx::config
