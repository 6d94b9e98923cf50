/*
 * Stores objects in Google Cloud Storage with plain HTTP requests. NewGCSSink resolves the
 * credentials once, picks the base URL and hands an uploader to NewObjectSink. Each upload first
 * asks accessToken for a bearer token, which comes from the cache or is fetched in the way the
 * credential kind calls for, and then posts the object. The cached token and its expiry are the
 * only state that changes between uploads, and mu_ guards both. Requests go through Exchange, so
 * each one is bounded by a deadline.
 */
#include "audit/sinks/gcs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <boost/json.hpp>
#include <filesystem>
#include <mutex>

#include "audit/sinks/pending.h"
#include "base/async.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/log.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // false positive on coroutine frames

namespace halyx::sinks {

namespace asio = boost::asio;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kGoogleTokenURI = "https://oauth2.googleapis.com/token";
constexpr std::string_view kScope = "https://www.googleapis.com/auth/devstorage.read_write";
// A cached token stops being used this long before it expires, so that it does not run out during
// an upload. One issued for 3600 s is reused for about 55 minutes; one issued for 5 minutes or
// less is never reused.
constexpr auto kRenewAhead = std::chrono::minutes(5);
constexpr auto kTokenTimeout = std::chrono::seconds(10);

// A missing member and one that is not a string both come back empty, so callers test only for
// empty.
std::string field(const json::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

base::Result<PKey> loadKey(std::string_view pem) {
  // The BIO only reads from pem's memory and does not copy it, so pem must outlive it. The parsed
  // key is independent of both, which is why the BIO can be freed before the key is checked.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return base::Fail("private_key: out of memory");
  PKey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!key) return base::Fail("private_key: not a PEM private key");
  return key;
}

base::Result<GoogleCredentials> fromFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  boost::system::error_code ec;
  auto doc = json::parse(*text, ec);
  if (ec || !doc.is_object()) return base::Fail("{}: not a JSON object", path);
  const auto& o = doc.as_object();
  GoogleCredentials c;
  c.Source = path;
  c.TokenURI = field(o, "token_uri");
  // The default has to be in place before the kinds are told apart, because both use TokenURI when
  // they fetch a token.
  if (c.TokenURI.empty()) c.TokenURI = kGoogleTokenURI;
  const std::string type = field(o, "type");
  if (type == "service_account") {
    c.kind = GoogleCredentials::Kind::kServiceAccount;
    c.ClientEmail = field(o, "client_email");
    c.PrivateKeyPEM = field(o, "private_key");
    c.PrivateKeyID = field(o, "private_key_id");
    if (c.ClientEmail.empty()) return base::Fail("{}: service account without client_email", path);
    // The parsed key is thrown away: this only makes a bad key fail while credentials are being
    // resolved rather than at the first upload. Signing parses the PEM again.
    if (auto key = loadKey(c.PrivateKeyPEM); !key) {
      return base::Fail(key.error().Wrap(path + ": %w"));
    }
    return c;
  }
  if (type == "authorized_user") {
    c.kind = GoogleCredentials::Kind::kAuthorizedUser;
    c.ClientID = field(o, "client_id");
    c.ClientSecret = field(o, "client_secret");
    c.RefreshToken = field(o, "refresh_token");
    if (c.ClientID.empty() || c.RefreshToken.empty()) {
      return base::Fail("{}: authorized user without client_id or refresh_token", path);
    }
    return c;
  }
  return base::Fail("{}: unsupported credentials type {}", path, type.empty() ? "(none)" : type);
}

std::string metadataHost(const EnvLookup& env) {
  auto host = env("GCE_METADATA_HOST");
  return host.empty() ? "169.254.169.254" : host;
}

// Takes host by value so that the coroutine frame holds its own copy; client is only pointed to
// and must live until the coroutine ends. Any failure, timeout or status other than 200 counts as
// unreachable.
asio::awaitable<bool> metadataReachable(std::string host, net::HttpClient* client) {
  net::HttpRequest req;
  req.url = "http://" + host + "/computeMetadata/v1/project/project-id";
  req.headers.Set("Metadata-Flavor", "Google");
  auto reply = co_await Exchange(*client, std::move(req), Clock::now() + std::chrono::seconds(2));
  co_return reply && reply->status == 200;
}

// Builds an application/x-www-form-urlencoded body, keeping the order of the fields. Names and
// values are both escaped, so a ':' in a grant type becomes %3A and an '&' in a secret cannot
// start a new field.
std::string form(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += URLEncode(k, false);
    out += '=';
    out += URLEncode(v, false);
  }
  return out;
}

class GCSUploader final : public ObjectUploader {
 public:
  GCSUploader(GoogleCredentials creds, std::string base, net::HttpClient* http)
      : creds_(std::move(creds)), base_(std::move(base)), http_(http) {
    // Without a client from the caller the uploader makes its own, and own_ keeps it alive for as
    // long as http_ points to it.
    if (http_ == nullptr) {
      own_ = std::make_unique<net::HttpClient>();
      http_ = own_.get();
    }
  }

  base::Status Close() override { return base::Ok(); }

  // The coroutine reads `up` again after waiting for the token, so the caller must keep the
  // request alive until the upload completes. The same deadline covers both the token fetch and
  // the upload.
  asio::awaitable<base::Status> UploadObject(const ObjectUploadRequest& up,
                                             Deadline deadline) override {
    auto token = co_await accessToken(deadline);
    if (!token) co_return base::Fail(token.error());
    net::HttpRequest req;
    req.method = "POST";
    // Slashes in the key are escaped too, since the name travels as a single query value:
    // "logs/a.gz" is sent as logs%2Fa.gz.
    req.url = base_ + "/upload/storage/v1/b/" + URLEncode(up.Bucket, false) +
              "/o?uploadType=media&name=" + URLEncode(up.Key, false);
    req.headers.Set("Content-Type", up.ContentType);
    // An empty token means credentials of kind kNone, for which the request goes out without an
    // Authorization header.
    if (!token->empty()) req.headers.Set("Authorization", "Bearer " + *token);
    req.body = up.Body;
    auto reply = co_await Exchange(*http_, std::move(req), deadline);
    if (!reply) co_return base::Fail(reply.error().Wrap("gcs upload: %w"));
    if (reply->status >= 200 && reply->status <= 299) co_return base::Ok();
    // The server refused the token although its expiry had not come. Dropping it makes the next
    // call fetch another; this upload still fails, and trying again is left to the caller.
    if (reply->status == 401) {
      std::lock_guard lock(mu_);
      token_.clear();  // fetch a new one next time
    }
    co_return base::Fail("gcs upload: status {}: {}", reply->status, reply->body.substr(0, 200));
  }

 private:
  // Returns the cached token while it has more than kRenewAhead to live, otherwise fetches and
  // stores a new one. The lock is released before the request, because a std::mutex must not be
  // held across a co_await that may suspend for seconds. Calls that miss the cache together
  // therefore each fetch a token, and the last one to finish sets the cached value.
  asio::awaitable<base::Result<std::string>> accessToken(Deadline deadline) {
    if (creds_.kind == GoogleCredentials::Kind::kNone) co_return std::string();
    {
      std::lock_guard lock(mu_);
      if (!token_.empty() && Clock::now() + kRenewAhead < tokenExpires_) co_return token_;
    }
    net::HttpRequest req;
    // A token request gets at most kTokenTimeout, and less if the caller has less: with 60 s left
    // it may take 10 s, with 4 s left only 4.
    const auto limit = std::min(deadline, Clock::now() + kTokenTimeout);
    switch (creds_.kind) {
      case GoogleCredentials::Kind::kServiceAccount: {
        auto jwt = SignServiceAccountAssertion(creds_, base::Now().UnixSeconds());
        if (!jwt) co_return base::Fail(jwt.error());
        req.method = "POST";
        // The key file names its own token endpoint (a private or emulated one included).
        req.url = creds_.TokenURI;
        req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
        req.body = std::make_shared<const std::string>(
            form({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", *jwt}}));
        break;
      }
      case GoogleCredentials::Kind::kAuthorizedUser:
        req.method = "POST";
        req.url = creds_.TokenURI;
        req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
        req.body = std::make_shared<const std::string>(form({{"grant_type", "refresh_token"},
                                                             {"client_id", creds_.ClientID},
                                                             {"client_secret", creds_.ClientSecret},
                                                             {"refresh_token", creds_.RefreshToken}}));
        break;
      // Reached for metadata credentials: kNone returned at the top and the two file-based kinds
      // have their own cases.
      default:
        req.url = "http://" + creds_.MetadataHost +
                  "/computeMetadata/v1/instance/service-accounts/default/token";
        req.headers.Set("Metadata-Flavor", "Google");
        break;
    }
    auto reply = co_await Exchange(*http_, std::move(req), limit);
    if (!reply) co_return base::Fail(reply.error().Wrap("gcs token: %w"));
    if (reply->status != 200) {
      co_return base::Fail("gcs token: status {}: {}", reply->status, reply->body.substr(0, 200));
    }
    boost::system::error_code ec;
    auto doc = json::parse(reply->body, ec);
    if (ec || !doc.is_object()) co_return base::Fail("gcs token: reply is not a JSON object");
    const auto& o = doc.as_object();
    std::string token = field(o, "access_token");
    if (token.empty()) co_return base::Fail("gcs token: reply without access_token");
    // Lifetime assumed when the reply has no expires_in or gives it as something other than an
    // integer.
    int64_t expiresIn = 3600;
    if (const auto* v = o.if_contains("expires_in"); v != nullptr && v->is_int64()) {
      expiresIn = v->as_int64();
    }
    std::lock_guard lock(mu_);
    token_ = token;
    // Counted from the arrival of the reply on the steady clock, so changes to the system time do
    // not shift the expiry.
    tokenExpires_ = Clock::now() + std::chrono::seconds(expiresIn);
    co_return token;
  }

  GoogleCredentials creds_;
  std::string base_;
  // Either the caller's client, which must then outlive the uploader, or own_.
  net::HttpClient* http_;
  std::unique_ptr<net::HttpClient> own_;
  std::mutex mu_;
  std::string token_;
  Clock::time_point tokenExpires_{};
};

}  // namespace

// Builds a JWT: base64url header, '.', base64url claims, then '.' and the RS256 signature over
// exactly those first two parts. The key is parsed anew on each call, so a bad PEM is reported
// here as well.
base::Result<std::string> SignServiceAccountAssertion(const GoogleCredentials& creds,
                                                      int64_t issued_unix) {
  auto key = loadKey(creds.PrivateKeyPEM);
  if (!key) return base::Fail(key.error());
  json::object header{{"alg", "RS256"}, {"typ", "JWT"}};
  if (!creds.PrivateKeyID.empty()) header["kid"] = creds.PrivateKeyID;
  json::object claims{{"iss", creds.ClientEmail},
                      {"scope", kScope},
                      {"aud", creds.TokenURI},
                      {"iat", issued_unix},
                      {"exp", issued_unix + 3600}};
  const std::string input = base::EncodeBase64URL(json::serialize(header)) + "." +
                            base::EncodeBase64URL(json::serialize(claims));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t n = 0;
  std::string sig;
  // The signature is made in two calls. With a null buffer, EVP_DigestSign only reports the
  // largest size it may need; the second call signs and sets n to the length written, hence the
  // second resize.
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key->get()) == 1 &&
            EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1;
  if (ok) {
    sig.resize(n);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    sig.resize(n);
  }
  // Runs on success and failure alike; freeing a null context does nothing.
  EVP_MD_CTX_free(ctx);
  if (!ok) return base::Fail("service account assertion: signing failed");
  return input + "." + base::EncodeBase64URL(sig);
}

// Tries the sources in a fixed order, and the first one present decides. A file that is named or
// found but cannot be used is an error and does not fall through to the next source, so a broken
// key file is not silently replaced by another identity.
base::Result<GoogleCredentials> ResolveGoogleCredentials(const EnvLookup& env) {
  if (auto path = env("GOOGLE_APPLICATION_CREDENTIALS"); !path.empty()) return fromFile(path);
  std::string dir = env("CLOUDSDK_CONFIG");
  if (dir.empty() && !env("HOME").empty()) dir = env("HOME") + "/.config/gcloud";
  if (!dir.empty()) {
    const std::string wellKnown = dir + "/application_default_credentials.json";
    std::error_code ec;
    // With an error code argument, exists does not throw: a path that cannot be examined counts as
    // absent and the search goes on.
    if (std::filesystem::exists(wellKnown, ec)) return fromFile(wellKnown);
  }
  const bool emulator = !env("STORAGE_EMULATOR_HOST").empty();
  // An emulator asks for no token: the metadata server is not probed for one.
  if (emulator) return GoogleCredentials{};
  const std::string host = metadataHost(env);
  net::HttpClientOptions probe;
  probe.connect_timeout = std::chrono::seconds(1);
  probe.overall_timeout = std::chrono::seconds(2);
  probe.use_env_proxy = false;  // the metadata server is never reached through a proxy
  net::HttpClient client(probe);
  // Blocks the caller until the probe answers or its two-second deadline passes, so start-up away
  // from Google's platform can be delayed by that much.
  if (base::RunSync(metadataReachable(host, &client))) {
    GoogleCredentials c;
    c.kind = GoogleCredentials::Kind::kMetadata;
    c.MetadataHost = host;
    c.Source = "metadata server";
    return c;
  }
  return base::Fail(
      "no Application Default Credentials found (GOOGLE_APPLICATION_CREDENTIALS, the gcloud "
      "well-known file and the metadata server were tried)");
}

std::unique_ptr<ObjectUploader> NewGCSUploader(GoogleCredentials creds, std::string storage_base,
                                               net::HttpClient* http) {
  return std::make_unique<GCSUploader>(std::move(creds), std::move(storage_base), http);
}

base::Result<std::shared_ptr<Sink>> NewGCSSink(const config::AuditSink& entry, const Deps& deps) {
  EnvLookup env = ProcessEnv();
  auto creds = ResolveGoogleCredentials(env);
  if (!creds) return base::Fail(creds.error().Wrap("gcs sink: %w"));
  std::string base = "https://storage.googleapis.com";
  if (auto emu = env("STORAGE_EMULATOR_HOST"); !emu.empty()) {
    base = emu.find("://") == std::string::npos ? "http://" + emu : emu;
    while (!base.empty() && base.back() == '/') base.pop_back();
  }
  // The local string named base does not hide the namespace here, since lookup before '::' ignores
  // variables. Only the origin of the credentials is logged, not their contents.
  base::log::Info("gcs audit sink", {{"bucket", entry.Bucket},
                                     {"credentials", creds->Source.empty() ? "none" : creds->Source}});
  ObjectSinkConfig cfg;
  cfg.Bucket = entry.Bucket;
  cfg.Prefix = entry.Prefix;
  cfg.Compress = entry.Compress;
  cfg.FlushBatchLines = entry.FlushBatchLines;
  cfg.FlushBatchBytes = entry.FlushBatchBytes;
  return NewObjectSink("gcs", std::move(cfg), NewGCSUploader(std::move(*creds), base, deps.http));
}

}  // namespace halyx::sinks
