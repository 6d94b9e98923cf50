// Bearer tokens: the compact-JWS splitter, the signature check and the claim checks, with an
// Ed25519 key made at start. The input is read twice: as a whole token, and as the claims of a
// token this target signs. Oracles: a forged or altered signature never verifies, a token it
// signed always does, and accepted claims name the configured issuer and audience and carry an
// "exp" (and any "nbf" and "iat") as a 64-bit integer.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/base64.h"
#include "oauth/jwk.h"
#include "oauth/verifier.h"

namespace {

using namespace halyx;

struct Fixture {
  std::shared_ptr<EVP_PKEY> key;
  oauth::KeySet keys;
  oauth::Config cfg;
  base::Time now = base::Time::FromUnixNanos(1'800'000'000LL * 1'000'000'000LL);

  Fixture() {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    unsigned char raw[32];
    size_t len = sizeof raw;
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), raw, &len) != 1) std::abort();
    const std::string x =
        base::EncodeBase64URL(std::string_view(reinterpret_cast<char*>(raw), len));
    auto set = oauth::ParseKeySet(R"({"keys":[{"kty":"OKP","crv":"Ed25519","kid":"k1","x":")" + x +
                                  R"("}]})");
    if (!set) std::abort();
    keys = std::move(*set);
    cfg.Issuer = "https://issuer.example";
    cfg.Audience = "halyx";
    cfg.Leeway = std::chrono::seconds(30);
    cfg.PrincipalClaim = "sub";
    cfg.GroupsClaim = "groups";
    cfg.RequiredScopes = {"mcp"};
  }

  std::string Sign(std::string_view input) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof sig;
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1) {
      std::abort();
    }
    return std::string(reinterpret_cast<char*>(sig), len);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Accepted claims must hold the configured issuer and audience, the required scope and an
// integer expiry.
void checkAccepted(const oauth::Identity& id, const Fixture& f) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(id.Raw, ec);
  if (ec || !v.is_object()) std::abort();
  const auto& o = v.as_object();
  const auto* iss = o.if_contains("iss");
  if (iss == nullptr || !iss->is_string() || iss->as_string() != f.cfg.Issuer) std::abort();
  const auto* aud = o.if_contains("aud");
  bool audOK = aud != nullptr && aud->is_string() && aud->as_string() == f.cfg.Audience;
  if (aud != nullptr && aud->is_array()) {
    for (const auto& a : aud->as_array()) {
      audOK = audOK || (a.is_string() && a.as_string() == f.cfg.Audience);
    }
  }
  if (!audOK || !id.HasScope("mcp")) std::abort();
  const auto* exp = o.if_contains("exp");
  if (exp == nullptr || !exp->is_int64()) std::abort();
  for (const char* name : {"nbf", "iat"}) {
    const auto* v = o.if_contains(name);
    if (v != nullptr && !v->is_int64()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& f = fixture();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // As a whole token: nobody without the key makes a signature that verifies.
  if (auto tok = oauth::ParseCompact(text)) {
    if (!text.starts_with(tok->signing_input) || tok->signing_input.size() >= text.size()) {
      std::abort();
    }
    if (oauth::CheckSignature(*tok, f.keys)) std::abort();
    if (auto id = oauth::CheckClaims(tok->payload, f.cfg, f.now)) checkAccepted(*id, f);
  }

  // As claims signed by the key: verifies, and stops verifying once one bit of it changes.
  const std::string signing = base::EncodeBase64URL(R"({"alg":"EdDSA","kid":"k1"})") + "." +
                              base::EncodeBase64URL(text);
  std::string sig = f.Sign(signing);
  // The parsed token points into its text, which must outlive it.
  const std::string token = signing + "." + base::EncodeBase64URL(sig);
  auto tok = oauth::ParseCompact(token);
  if (!tok || !oauth::KnowsKey(f.keys, *tok) || !oauth::CheckSignature(*tok, f.keys)) std::abort();
  sig[size % sig.size()] ^= static_cast<char>(1u << (size % 8));
  const std::string bentToken = signing + "." + base::EncodeBase64URL(sig);
  auto bent = oauth::ParseCompact(bentToken);
  if (!bent || oauth::CheckSignature(*bent, f.keys)) std::abort();
  if (auto id = oauth::CheckClaims(tok->payload, f.cfg, f.now)) checkAccepted(*id, f);
  return 0;
}
