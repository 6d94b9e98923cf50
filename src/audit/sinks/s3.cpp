/*
 * Finds AWS credentials and uploads objects to S3 with signed PUT requests. NewS3Sink resolves the
 * credentials while the sink is being built, blocking as it does so, and gives them to an uploader
 * that the object sink calls on each flush. The uploader caches them under a mutex and, when they
 * come close to expiry, fetches new ones from the container or instance endpoint. Uploads use the
 * caller's HTTP client or one the uploader owns, while those renewals go through a separate client
 * with short timeouts and no proxy.
 */
#include "audit/sinks/s3.h"

#include <boost/json.hpp>
#include <mutex>

#include "audit/sinks/pending.h"
#include "base/async.h"
#include "base/files.h"
#include "base/log.h"
#include "base/random.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // false positive on coroutine frames

namespace halyx::sinks {

namespace asio = boost::asio;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// Limits a single metadata request; fromInstance allows three times this for its three requests.
constexpr auto kMetadataTimeout = std::chrono::seconds(2);
// Temporary credentials are renewed this long before they expire.
constexpr auto kRefreshAhead = std::chrono::minutes(5);

// A missing member and one that is not a string both give an empty string, so callers need only
// test for emptiness.
std::string field(const json::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// {"AccessKeyId", "SecretAccessKey", "Token", "Expiration"}: the container and instance answers.
base::Result<AwsCredentials> parseTemporary(std::string_view body, std::string source) {
  // With an error_code, malformed JSON is reported through ec instead of an exception.
  boost::system::error_code ec;
  auto doc = json::parse(body, ec);
  if (ec || !doc.is_object()) return base::Fail("{}: credentials reply is not a JSON object", source);
  const auto& o = doc.as_object();
  AwsCredentials c;
  c.AccessKeyID = field(o, "AccessKeyId");
  c.SecretAccessKey = field(o, "SecretAccessKey");
  c.SessionToken = field(o, "Token");
  c.Source = std::move(source);
  // Without an Expiration, Expires stays unset and credentials() reuses these keys with no
  // renewal.
  if (auto exp = field(o, "Expiration"); !exp.empty()) {
    if (auto t = base::ParseRFC3339(exp)) c.Expires = *t;
  }
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    // Uses c.Source because source has been moved from by now.
    return base::Fail("{}: credentials reply lacks AccessKeyId or SecretAccessKey", c.Source);
  }
  return c;
}

net::HttpClientOptions metadataOptions() {
  net::HttpClientOptions o;
  o.connect_timeout = std::chrono::seconds(1);
  o.overall_timeout = kMetadataTimeout;
  o.use_env_proxy = false;  // link-local endpoints are never reached through a proxy
  return o;
}

// The full URI wins over the relative one. The arguments are pointers that must stay valid until
// the coroutine ends, since it reads through them after it has started.
asio::awaitable<base::Result<AwsCredentials>> fromContainer(const EnvLookup* envp,
                                                            net::HttpClient* client) {
  const EnvLookup& env = *envp;
  std::string url = env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  // The relative value is appended directly to the host, so it has to begin with a slash.
  if (url.empty()) url = "http://169.254.170.2" + env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  net::HttpRequest req;
  req.url = url;
  std::string token = env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  // The token file overrides the token variable. It is read again on each call, so a renewal picks
  // up a token that was replaced on disk.
  if (auto file = env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    auto text = base::ReadFile(file);
    if (!text) co_return base::Fail(text.error().Wrap("container credentials token: %w"));
    // Text files often end in a line break, which a header value cannot hold: "abc\r\n" is cut to
    // "abc".
    token = *text;
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  }
  if (!token.empty()) req.headers.Set("Authorization", token);
  auto reply = co_await Exchange(*client, std::move(req), Clock::now() + kMetadataTimeout);
  if (!reply) co_return base::Fail(reply.error().Wrap("container credentials: %w"));
  if (reply->status != 200) co_return base::Fail("container credentials: status {}", reply->status);
  co_return parseTemporary(reply->body, "container credentials");
}

// Makes three requests that must run in this order: a PUT for a session token, a GET for the role
// name, then a GET for that role's keys. The token goes into both GETs, and the name completes the
// last URL.
asio::awaitable<base::Result<AwsCredentials>> fromInstance(const EnvLookup* envp,
                                                           net::HttpClient* client) {
  const EnvLookup& env = *envp;
  std::string base = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (base.empty()) base = "http://169.254.169.254";
  while (!base.empty() && base.back() == '/') base.pop_back();
  // One absolute limit for the whole sequence, 3 x 2 = 6 seconds, so a slow first answer leaves
  // less time for the others.
  const auto deadline = Clock::now() + 3 * kMetadataTimeout;
  net::HttpRequest tokenReq;
  tokenReq.method = "PUT";
  tokenReq.url = base + "/latest/api/token";
  // Asks for a token valid for 21600 seconds, or six hours; it is used for the two requests below
  // and then dropped.
  tokenReq.headers.Set("X-aws-ec2-metadata-token-ttl-seconds", "21600");
  auto token = co_await Exchange(*client, std::move(tokenReq), deadline);
  if (!token) co_return base::Fail(token.error().Wrap("instance metadata: %w"));
  if (token->status != 200) co_return base::Fail("instance metadata: token status {}", token->status);
  net::HttpRequest roleReq;
  roleReq.url = base + "/latest/meta-data/iam/security-credentials/";
  roleReq.headers.Set("X-aws-ec2-metadata-token", token->body);
  auto role = co_await Exchange(*client, std::move(roleReq), deadline);
  if (!role) co_return base::Fail(role.error().Wrap("instance metadata: %w"));
  // Takes the first line of the listing: "app\nother" gives "app". With no newline, find returns
  // npos and substr keeps the whole body.
  std::string name = role->body.substr(0, role->body.find('\n'));
  // A 200 with an empty first line also means there is no role to ask for.
  if (role->status != 200 || name.empty()) {
    co_return base::Fail("instance metadata: no instance role (status {})", role->status);
  }
  net::HttpRequest credReq;
  credReq.url = base + "/latest/meta-data/iam/security-credentials/" + name;
  credReq.headers.Set("X-aws-ec2-metadata-token", token->body);
  auto creds = co_await Exchange(*client, std::move(credReq), deadline);
  if (!creds) co_return base::Fail(creds.error().Wrap("instance metadata: %w"));
  if (creds->status != 200) co_return base::Fail("instance metadata: status {}", creds->status);
  co_return parseTemporary(creds->body, "instance metadata");
}

// An override is used as it stands. With neither an override nor HOME the result is empty, which
// take() treats as no file.
std::string homeFile(const EnvLookup& env, std::string_view override_var, std::string_view name) {
  if (auto p = env(override_var); !p.empty()) return p;
  auto home = env("HOME");
  return home.empty() ? std::string() : home + "/.aws/" + std::string(name);
}

// The profile from the shared files: the credentials file's [name], then the config file's
// [profile name] ([default] for the default profile).
std::optional<AwsCredentials> fromSharedFiles(const EnvLookup& env) {
  std::string profile = env("AWS_PROFILE");
  if (profile.empty()) profile = "default";
  // An empty path, an unreadable file, an absent section and an incomplete key pair all give
  // nullopt, so the search moves on instead of failing.
  auto take = [&](const std::string& path, const std::string& section,
                  const char* source) -> std::optional<AwsCredentials> {
    if (path.empty()) return std::nullopt;
    auto text = base::ReadFile(path);
    if (!text) return std::nullopt;
    auto ini = ParseINI(*text);
    auto it = ini.find(section);
    if (it == ini.end()) return std::nullopt;
    AwsCredentials c;
    c.AccessKeyID = it->second["aws_access_key_id"];
    c.SecretAccessKey = it->second["aws_secret_access_key"];
    c.SessionToken = it->second["aws_session_token"];
    c.Source = source;
    // The session token may be missing, as long-lived keys have none.
    if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) return std::nullopt;
    return c;
  };
  if (auto c = take(homeFile(env, "AWS_SHARED_CREDENTIALS_FILE", "credentials"), profile,
                    "shared credentials file")) {
    return c;
  }
  return take(homeFile(env, "AWS_CONFIG_FILE", "config"),
              profile == "default" ? profile : "profile " + profile, "shared config file");
}

// Either variable is enough to choose the container endpoint over instance metadata.
bool containerConfigured(const EnvLookup& env) {
  return !env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI").empty() ||
         !env("AWS_CONTAINER_CREDENTIALS_FULL_URI").empty();
}

// The caller keeps *env alive until the result is in.
asio::awaitable<base::Result<AwsCredentials>> fromRemote(const EnvLookup* env,
                                                         net::HttpClient* client) {
  if (containerConfigured(*env)) co_return co_await fromContainer(env, client);
  co_return co_await fromInstance(env, client);
}

// creds_ is the one member that changes after construction, and mu_ guards it.
class S3Uploader final : public ObjectUploader {
 public:
  // creds_ copies from opts_, not from the moved-from parameter, so opts_ must stay declared
  // before it. An empty Env is replaced by the process environment because a renewal calls it.
  S3Uploader(S3ClientOptions opts, net::HttpClient* http)
      : opts_(std::move(opts)), creds_(opts_.Credentials), http_(http) {
    if (!opts_.Env) opts_.Env = ProcessEnv();
    if (http_ == nullptr) {
      own_ = std::make_unique<net::HttpClient>();
      http_ = own_.get();
    }
  }

  base::Status Close() override { return base::Ok(); }

  asio::awaitable<base::Status> UploadObject(const ObjectUploadRequest& up,
                                             Deadline deadline) override {
    auto creds = co_await credentials();
    if (!creds) co_return base::Fail(creds.error().Wrap("s3 upload: %w"));
    const std::string& body = *up.Body;
    net::HttpRequest req;
    req.method = "PUT";
    req.url = S3ObjectURL(opts_, up.Bucket, up.Key);
    req.headers.Set("Content-Type", up.ContentType);
    // S3 refuses object-lock writes without an integrity checksum; every object carries one.
    req.headers.Set("Content-MD5", Base64Std(MD5(body)));
    req.headers.Set("x-amz-content-sha256", base::HexEncode(SHA256(body)));
    // Temporary keys are accepted only together with their session token; long-lived ones send no
    // such header.
    if (!creds->SessionToken.empty()) req.headers.Set("x-amz-security-token", creds->SessionToken);
    if (up.ObjectLock) {
      // In governance mode, users with a special permission can still lift the lock, unlike in
      // compliance mode.
      req.headers.Set("x-amz-object-lock-mode", "GOVERNANCE");
      req.headers.Set("x-amz-object-lock-retain-until-date", base::FormatRFC3339(up.RetainUntil.UTC()));
    }
    // Shares the body instead of copying it, and the request's own reference keeps it alive during
    // the exchange.
    req.body = up.Body;
    // Region eu-west-1 gives "aws:amz:eu-west-1:s3"; the signing itself is left to the HTTP
    // client.
    req.aws_sigv4 = "aws:amz:" + opts_.Region + ":s3";
    req.aws_credentials = creds->AccessKeyID + ":" + creds->SecretAccessKey;
    auto reply = co_await Exchange(*http_, std::move(req), deadline);
    if (!reply) co_return base::Fail(reply.error().Wrap("s3 upload: %w"));
    if (reply->status >= 200 && reply->status <= 299) co_return base::Ok();
    // A 403 whose document holds the code AccessDenied reads "s3 upload: PutObject 403:
    // AccessDenied".
    co_return base::Fail("s3 upload: PutObject {}{}", reply->status, errorCode(reply->body));
  }

 private:
  // The current credentials; temporary ones are renewed shortly before they expire.
  asio::awaitable<base::Result<AwsCredentials>> credentials() {
    AwsCredentials now;
    {
      // The lock covers just the copy. It must not be held over the co_await below, where the
      // coroutine may suspend and resume on another thread. Two uploads may therefore renew at the
      // same time, and the later result stays in creds_.
      std::lock_guard lock(mu_);
      now = creds_;
    }
    // An unset expiry means the keys are used as they are. Otherwise they are reused while now
    // plus five minutes is before the expiry: at 12:00, keys that expire at 12:06 are kept and
    // keys that expire at 12:05 are renewed.
    if (now.Expires.IsZero() || now.Expires == base::Time{} ||
        base::Now().Add(kRefreshAhead).Before(now.Expires)) {
      co_return now;
    }
    // Both pointers lead to members, so the uploader must outlive a renewal in progress.
    const EnvLookup* env = &opts_.Env;
    net::HttpClient* client = &metadata_;
    auto fresh = co_await fromRemote(env, client);
    // A failed renewal fails this upload and leaves creds_ unchanged, so the next upload tries
    // again.
    if (!fresh) co_return base::Fail(fresh.error());
    std::lock_guard lock(mu_);
    creds_ = *fresh;
    co_return *fresh;
  }

  // ": <Code>" from an S3 error document.
  static std::string errorCode(std::string_view body) {
    const auto open = body.find("<Code>");
    const auto close = body.find("</Code>");
    // The check close < open keeps the length below from wrapping around. For
    // "<Code>SlowDown</Code>", open is 0 and close is 14, so 14 - 0 - 6 = 8 characters are taken
    // from offset 6.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return "";
    return ": " + std::string(body.substr(open + 6, close - open - 6));
  }

  S3ClientOptions opts_;
  std::mutex mu_;
  AwsCredentials creds_;
  // Points to the caller's client, which must then outlive the uploader, or to own_.
  net::HttpClient* http_;
  std::unique_ptr<net::HttpClient> own_;
  // Kept apart from http_ so that its short timeouts never apply to uploads.
  net::HttpClient metadata_{metadataOptions()};
};

}  // namespace

// The first source that yields a full key pair wins. Blocks on the network when it gets as far as
// the metadata endpoints, so keep it off the I/O threads.
base::Result<AwsCredentials> ResolveAwsCredentials(const EnvLookup& env) {
  if (auto id = env("AWS_ACCESS_KEY_ID"); !id.empty()) {
    auto secret = env("AWS_SECRET_ACCESS_KEY");
    // A key ID without its secret is an error; falling through could quietly pick a different
    // identity.
    if (secret.empty()) return base::Fail("AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not");
    return AwsCredentials{id, secret, env("AWS_SESSION_TOKEN"), base::Time{}, "environment"};
  }
  if (auto c = fromSharedFiles(env)) return *c;
  net::HttpClient client(metadataOptions());
  // Once a container endpoint is configured its result is final, and a failure does not lead on to
  // instance metadata. RunSync waits for the coroutine, so the pointers to env and the local
  // client stay valid.
  if (containerConfigured(env)) return base::RunSync(fromContainer(&env, &client));
  if (env("AWS_EC2_METADATA_DISABLED") != "true") {
    auto c = base::RunSync(fromInstance(&env, &client));
    // Outside EC2 a failure here is normal, so its error gives way to the general one below.
    if (c) return c;
  }
  return base::Fail(
      "no AWS credentials found (environment, shared credentials and config files, container "
      "and instance metadata were tried)");
}

// A custom endpoint gets the bucket in the path, so the endpoint's host name is used unchanged.
// Trailing slashes are removed first to avoid a double slash.
std::string S3ObjectURL(const S3ClientOptions& opts, std::string_view bucket, std::string_view key) {
  const std::string path = URLEncode(key, true);
  if (!opts.Endpoint.empty()) {
    std::string base = opts.Endpoint;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + std::string(bucket) + "/" + path;
  }
  // The wildcard certificate for bucket host names covers a single label, so a bucket such as
  // "my.logs" would fail TLS verification as a host name and goes into the path instead.
  if (bucket.find('.') != std::string_view::npos) {
    return "https://s3." + opts.Region + ".amazonaws.com/" + std::string(bucket) + "/" + path;
  }
  return "https://" + std::string(bucket) + ".s3." + opts.Region + ".amazonaws.com/" + path;
}

std::unique_ptr<ObjectUploader> NewS3Uploader(S3ClientOptions opts, net::HttpClient* http) {
  return std::make_unique<S3Uploader>(std::move(opts), http);
}

base::Result<std::shared_ptr<Sink>> NewS3Sink(const config::AuditSink& entry, const Deps& deps) {
  EnvLookup env = ProcessEnv();
  auto creds = ResolveAwsCredentials(env);
  if (!creds) return base::Fail(creds.error().Wrap("s3 sink: %w"));
  S3ClientOptions opts;
  opts.Region = entry.Region;
  // The S3 endpoint variable wins over the general one; if both are empty, S3ObjectURL uses the
  // AWS hosts.
  opts.Endpoint = env("AWS_ENDPOINT_URL_S3");
  if (opts.Endpoint.empty()) opts.Endpoint = env("AWS_ENDPOINT_URL");
  opts.Credentials = std::move(*creds);
  // Kept for renewals, which look up the container and metadata variables again.
  opts.Env = env;
  // Logs where the credentials came from, not the keys themselves.
  base::log::Info("s3 audit sink", {{"bucket", entry.Bucket}, {"region", entry.Region},
                                    {"credentials", opts.Credentials.Source}});
  // Zero or negative limits pass through here unchanged, and NewObjectSink replaces them with its
  // defaults.
  ObjectSinkConfig cfg;
  cfg.Bucket = entry.Bucket;
  cfg.Prefix = entry.Prefix;
  cfg.Compress = entry.Compress;
  cfg.ObjectLock = entry.ObjectLock;
  cfg.RetentionDays = entry.RetentionDays;
  cfg.FlushBatchLines = entry.FlushBatchLines;
  cfg.FlushBatchBytes = entry.FlushBatchBytes;
  return NewObjectSink("s3", std::move(cfg), NewS3Uploader(std::move(opts), deps.http));
}

}  // namespace halyx::sinks
