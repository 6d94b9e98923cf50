// A Google Cloud Storage stand-in for tests: a loopback HTTP server (the mock upstream underneath)
// with the JSON API's media upload and the OAuth 2.0 token endpoint. The token endpoint checks a
// service account's signed assertion (RS256, against the key the test made) or an authorized
// user's refresh token, and uploads must carry a token it issued.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/base64.h"
#include "support/mock_upstream.h"

namespace halyx::testsupport {

// One accepted upload. The bucket is decoded from the request path, the name from the query, and
// the body is kept as received.
struct StoredObject {
  std::string bucket;
  std::string name;
  std::string contentType;
  std::string body;
};

// A service account key made here: its private half in the key file, its public half with the
// fake, which checks the signed assertion.
struct ServiceAccountKey {
  // Both halves are written to memory BIOs and then copied out as PEM text. BIO_get_mem_data hands
  // back a pointer into the BIO's own buffer, so the strings have to be assigned before the
  // BIO_free calls.
  ServiceAccountKey() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    BIO* priv = BIO_new(BIO_s_mem());
    // The null cipher leaves the private key PEM unencrypted, so the key file can be read without
    // a passphrase.
    PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
    BIO* pub = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(pub, key);
    char* data = nullptr;
    long n = BIO_get_mem_data(priv, &data);
    privatePEM.assign(data, static_cast<size_t>(n));
    n = BIO_get_mem_data(pub, &data);
    publicPEM.assign(data, static_cast<size_t>(n));
    BIO_free(priv);
    BIO_free(pub);
    EVP_PKEY_free(key);
  }
  // Each call writes a new file. The process id and the counter keep parallel test processes and
  // repeated calls apart.
  std::string KeyFile(const std::string& tokenURI) const {
    boost::json::object o{{"type", "service_account"},
                          {"client_email", email},
                          {"private_key_id", "k1"},
                          {"private_key", privatePEM},
                          {"token_uri", tokenURI}};
    const std::string path = std::filesystem::temp_directory_path().string() + "/halyx-sa-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(path) << boost::json::serialize(o);
    return path;
  }
  std::string email = "auditor@project.iam.gserviceaccount.com";
  std::string privatePEM;
  std::string publicPEM;

 private:
  inline static std::atomic<int> counter_{0};
};


// The script runs on the mock upstream's I/O thread while the test calls the accessors from its
// own, so mu_ guards the counters, the token, the refusals and the objects. The accessors return
// copies for the same reason.
class GCSFake {
 public:
  // public_pem: the service account's public key; email: its client_email.
  GCSFake(std::string public_pem, std::string email)
      : publicPEM_(std::move(public_pem)), email_(std::move(email)) {
    upstream_.SetScript([this](const RecordedRequest& r) { return answer(r); });
  }
  std::string URL() const { return upstream_.URL(); }
  // Also the audience that checkAssertion demands, so a key file for this fake has to carry
  // exactly this string as its token_uri.
  std::string TokenURL() const { return upstream_.URL() + "/token"; }

  std::vector<StoredObject> Objects() const {
    std::lock_guard lock(mu_);
    return objects_;
  }
  // Token requests answered 200, and the reasons of those refused.
  int TokensIssued() const {
    std::lock_guard lock(mu_);
    return issued_;
  }
  std::vector<std::string> Refusals() const {
    std::lock_guard lock(mu_);
    return refusals_;
  }
  // A status other than 0 answers uploads that carry the current token; 0 accepts them again. A
  // wrong token still gets 401, because that check comes first.
  void RefuseUploads(int status) {
    std::lock_guard lock(mu_);
    uploadStatus_ = status;
  }

  // Undoes form encoding: "a%2Fb+c" becomes "a/b c". An escape cut short at the end, such as "%4",
  // is copied as it stands.
  static std::string Decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i] == '+' ? ' ' : s[i];
      }
    }
    return out;
  }
  // Splits before decoding, so an encoded & or = stays inside its value. A piece without = is
  // dropped and a repeated name keeps its last value: "a=1&b&a=2" gives only a = "2".
  static std::map<std::string, std::string> Form(std::string_view body) {
    std::map<std::string, std::string> out;
    size_t start = 0;
    while (start <= body.size()) {
      size_t end = body.find('&', start);
      if (end == std::string_view::npos) end = body.size();
      auto pair = body.substr(start, end - start);
      auto eq = pair.find('=');
      if (eq != std::string_view::npos) out[Decode(pair.substr(0, eq))] = Decode(pair.substr(eq + 1));
      start = end + 1;
    }
    return out;
  }

 private:
  MockReply json(int status, std::string body) {
    MockReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }

  // Empty when the assertion is sound.
  std::string checkAssertion(const std::string& jwt) {
    // For "h.c.s" the dots are at 1 and 3, so the header is "h", the claims "c" and the signature
    // "s". With a single dot both searches find the same place and the token is refused.
    const auto d1 = jwt.find('.');
    const auto d2 = jwt.rfind('.');
    if (d1 == std::string::npos || d2 == d1) return "assertion is not a JWT";
    // The signature covers the still encoded "header.claims" text, so this must be the received
    // bytes and not a re-encoding.
    const std::string input = jwt.substr(0, d2);
    auto sig = base::DecodeBase64URL(jwt.substr(d2 + 1));
    auto claimsText = base::DecodeBase64URL(jwt.substr(d1 + 1, d2 - d1 - 1));
    auto headerText = base::DecodeBase64URL(jwt.substr(0, d1));
    if (!sig || !claimsText || !headerText) return "assertion is not base64url";
    BIO* bio = BIO_new_mem_buf(publicPEM_.data(), static_cast<int>(publicPEM_.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // OpenSSL reports a mismatch as 0 and may report other errors as negative values, so only an
    // exact 1 counts. The null test comes first and keeps an unreadable key away from the verify
    // calls.
    const bool ok =
        key != nullptr && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                         reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok) return "bad signature";
    boost::system::error_code ec;
    auto header = boost::json::parse(*headerText, ec);
    if (ec || header.as_object().at("alg") != "RS256") return "alg is not RS256";
    auto claims = boost::json::parse(*claimsText, ec);
    if (ec) return "claims are not JSON";
    const auto& c = claims.as_object();
    if (c.at("iss") != email_.c_str()) return "wrong iss";
    if (c.at("aud") != TokenURL().c_str()) return "wrong aud";
    if (!c.contains("scope")) return "no scope";
    // Only the difference counts, not the current time: iat 1000 needs exp 4600.
    if (c.at("exp").as_int64() - c.at("iat").as_int64() != 3600) return "wrong lifetime";
    return "";
  }

  // Holds mu_ for the whole request, so checkAssertion and TokenURL, which run under it, must not
  // lock it again.
  MockReply answer(const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    if (r.method == "POST" && r.target == "/token") {
      // Looking up a missing field yields an empty string, so a request without grant_type ends as
      // unsupported and one without an assertion as not a JWT.
      auto form = Form(r.body);
      std::string why;
      if (form["grant_type"] == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
        why = checkAssertion(form["assertion"]);
      } else if (form["grant_type"] == "refresh_token") {
        if (form["refresh_token"] != "refresh-me" || form["client_id"].empty()) why = "bad refresh";
      } else {
        why = "unsupported grant_type";
      }
      if (!why.empty()) {
        refusals_.push_back(why);
        return json(400, "{\"error\":\"invalid_grant\"}");
      }
      ++issued_;
      // The new token replaces the one before: once tok-2 is out, an upload with tok-1 gets 401.
      token_ = "tok-" + std::to_string(issued_);
      return json(200, "{\"access_token\":\"" + token_ +
                           "\",\"expires_in\":3600,\"token_type\":\"Bearer\"}");
    }
    // The metadata server's way to a token, with no assertion but a required header. Its tokens
    // share the counter and the current token with the /token endpoint; other paths under the
    // prefix answer with a project id.
    if (r.method == "GET" && r.target.rfind("/computeMetadata/v1/", 0) == 0) {
      if (r.Header("Metadata-Flavor") != "Google") return json(403, "{}");
      if (r.target.find("/token") == std::string::npos) return json(200, "test-project");
      ++issued_;
      token_ = "tok-" + std::to_string(issued_);
      return json(200, "{\"access_token\":\"" + token_ + "\",\"expires_in\":3600}");
    }
    const std::string prefix = "/upload/storage/v1/b/";
    if (r.method == "POST" && r.target.rfind(prefix, 0) == 0) {
      // Until a token is issued token_ is empty and a bare "Bearer " would match, hence the second
      // test.
      if (r.Header("Authorization") != "Bearer " + token_ || token_.empty()) {
        return json(401, "{\"error\":{\"code\":401}}");
      }
      if (uploadStatus_ != 0) return json(uploadStatus_, "{\"error\":{}}");
      // After the prefix, "my-bucket/o?uploadType=media&name=a%2Fb" has its slash at 9 and its
      // query from 12, giving bucket "my-bucket" and name "a/b".
      const auto rest = r.target.substr(prefix.size());
      const auto slash = rest.find("/o?");
      const auto query = rest.substr(slash + 3);
      auto params = Form(query);
      if (params["uploadType"] != "media") return json(400, "{}");
      objects_.push_back({Decode(rest.substr(0, slash)), params["name"], r.Header("Content-Type"), r.body});
      return json(200, "{\"name\":\"" + params["name"] + "\"}");
    }
    return json(404, "{}");
  }

  std::string publicPEM_;
  std::string email_;
  mutable std::mutex mu_;
  int issued_ = 0;
  int uploadStatus_ = 0;
  std::string token_;
  std::vector<std::string> refusals_;
  std::vector<StoredObject> objects_;
  MockUpstream upstream_;  // last: stops before the state its script uses
};

}  // namespace halyx::testsupport
