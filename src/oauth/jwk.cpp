/*
 * Turns the JSON text of a key set into OpenSSL public keys and checks JWS signatures with them.
 * ParseKeySet hands each list entry to parseKey, which picks a builder by key type; the builder
 * decodes the base64url members, checks their sizes and makes the OpenSSL key. An entry that fails
 * is noted with its reason and the others go on. The algorithm list put on a key during parsing is
 * what VerifySignature consults before it looks at a signature.
 */
#include "oauth/jwk.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <optional>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/base64.h"

namespace halyx::oauth {

namespace {

struct AlgInfo {
  Alg alg;
  std::string_view name;
};
// One table serves the lookups in both directions. Names match exactly, so "rs256" finds nothing.
constexpr AlgInfo kAlgs[] = {
    {Alg::kRS256, "RS256"}, {Alg::kRS384, "RS384"}, {Alg::kRS512, "RS512"},
    {Alg::kPS256, "PS256"}, {Alg::kPS384, "PS384"}, {Alg::kPS512, "PS512"},
    {Alg::kES256, "ES256"}, {Alg::kES384, "ES384"}, {Alg::kES512, "ES512"},
    {Alg::kEdDSA, "EdDSA"},
};

// Makes an OpenSSL free function a stateless unique_ptr deleter, so the early returns below
// release whatever was built so far.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// Takes over the caller's reference; the key is freed with the last PublicKey copy that shares it.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* p) { return std::shared_ptr<EVP_PKEY>(p, EVP_PKEY_free); }

// A required base64url member of a JWK.
base::Result<std::string> member(const boost::json::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  if (v == nullptr || !v->is_string()) return base::Fail("missing \"{}\"", name);
  auto bytes = base::DecodeBase64URL(std::string_view(v->as_string()));
  // Empty is refused along with bad text, so callers get at least one octet.
  if (!bytes || bytes->empty()) return base::Fail("\"{}\" is not base64url", name);
  return bytes;
}

BNPtr bignum(const std::string& bytes) {
  return BNPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<int>(bytes.size()), nullptr));
}

// A public key from parameters, checked by OpenSSL.
base::Result<std::shared_ptr<EVP_PKEY>> fromData(const char* type, OSSL_PARAM_BLD* bld) {
  // The builder only points at the numbers and strings pushed into it until this call copies them,
  // so the caller must keep them alive up to here.
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return base::Fail("unusable {} key", type);
  }
  // Owned before the check, so that a key failing it is freed on that return.
  auto key = own(raw);
  PKeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr));
  // Tests the values themselves, for EC for instance that the point lies on its curve.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return base::Fail("unusable {} key", type);
  return key;
}

base::Result<PublicKey> rsaKey(const boost::json::object& o) {
  auto n = member(o, "n");
  if (!n) return base::Fail(n.error());
  auto e = member(o, "e");
  if (!e) return base::Fail(e.error());
  // Leading zero octets do not count towards the size.
  const size_t zeros = n->find_first_not_of('\0');
  // Whole octets, so this only rounds up: 257 octets with one leading zero give 256 * 8 = 2048. It
  // turns away absurd sizes before OpenSSL does any work on them.
  const size_t bits = zeros == std::string::npos ? 0 : (n->size() - zeros) * 8;
  if (bits < static_cast<size_t>(kMinRSABits) || bits > static_cast<size_t>(kMaxRSABits) + 8 ||
      e->size() > 8) {
    return base::Fail("RSA key of {} bits refused", bits);
  }
  BNPtr bn(bignum(*n)), be(bignum(*e));
  BldPtr bld(OSSL_PARAM_BLD_new());
  if (!bn || !be || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get())) {
    return base::Fail("unusable RSA key");
  }
  auto key = fromData("RSA", bld.get());
  if (!key) return base::Fail(key.error());
  // The exact bit count decides. A 2041-bit modulus also fills 256 octets and passes the rough
  // test as 2048, but is refused here.
  const int realBits = EVP_PKEY_get_bits(key->get());
  if (realBits < kMinRSABits || realBits > kMaxRSABits) {
    return base::Fail("RSA key of {} bits refused", realBits);
  }
  // An RSA key can make all six of these. The key ID stays empty until parseKey fills it in.
  return PublicKey{"",
                   {Alg::kRS256, Alg::kRS384, Alg::kRS512, Alg::kPS256, Alg::kPS384, Alg::kPS512},
                   std::move(*key)};
}

// Ties a curve to its one algorithm and to the octets of a coordinate, the bits rounded up: 521
// bits need 66.
struct Curve {
  std::string_view crv;
  const char* group;
  size_t size;
  Alg alg;
};
constexpr Curve kCurves[] = {
    {"P-256", "prime256v1", 32, Alg::kES256},
    {"P-384", "secp384r1", 48, Alg::kES384},
    {"P-521", "secp521r1", 66, Alg::kES512},
};

// Null for RSA and EdDSA; VerifySignature uses that to tell which signatures need conversion to
// DER.
const Curve* curveOf(Alg a) {
  for (const Curve& c : kCurves) {
    if (c.alg == a) return &c;
  }
  return nullptr;
}

base::Result<PublicKey> ecKey(const boost::json::object& o) {
  const auto* crv = o.if_contains("crv");
  if (crv == nullptr || !crv->is_string()) return base::Fail("missing \"crv\"");
  const Curve* curve = nullptr;
  for (const Curve& c : kCurves) {
    if (crv->as_string() == c.crv) curve = &c;
  }
  if (curve == nullptr) return base::Fail("unsupported curve {}", std::string_view(crv->as_string()));
  auto x = member(o, "x");
  if (!x) return base::Fail(x.error());
  auto y = member(o, "y");
  if (!y) return base::Fail(y.error());
  // Coordinates keep their leading zeros, so the length is fixed. A short x would shift the border
  // between x and y in the joined point.
  if (x->size() != curve->size || y->size() != curve->size) {
    return base::Fail("EC coordinates of the wrong length");
  }
  // The uncompressed point form: the octet 4, then x, then y; 65 octets for P-256.
  const std::string point = "\x04" + *x + *y;
  BldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve->group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size())) {
    return base::Fail("unusable EC key");
  }
  auto key = fromData("EC", bld.get());
  if (!key) return base::Fail(key.error());
  return PublicKey{"", {curve->alg}, std::move(*key)};
}

base::Result<PublicKey> okpKey(const boost::json::object& o) {
  const auto* crv = o.if_contains("crv");
  if (crv == nullptr || !crv->is_string() || crv->as_string() != "Ed25519") {
    return base::Fail("unsupported OKP curve");
  }
  auto x = member(o, "x");
  if (!x) return base::Fail(x.error());
  if (x->size() != 32) return base::Fail("Ed25519 key of the wrong length");
  // Ed25519 has no parameters to build, so the 32 octets go in as they are.
  EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(x->data()), x->size());
  if (raw == nullptr) return base::Fail("unusable Ed25519 key");
  return PublicKey{"", {Alg::kEdDSA}, own(raw)};
}

base::Result<PublicKey> parseKey(const boost::json::value& v) {
  if (!v.is_object()) return base::Fail("not an object");
  const auto& o = v.as_object();
  const auto* kty = o.if_contains("kty");
  if (kty == nullptr || !kty->is_string()) return base::Fail("missing \"kty\"");
  // Keys meant for encryption only never check a signature.
  if (const auto* use = o.if_contains("use"); use != nullptr && (!use->is_string() || use->as_string() != "sig")) {
    // The member may be absent, but when present it must be the string "sig"; a number or null
    // drops the entry too.
    return base::Fail("not a signing key");
  }
  // Stands as the answer when no branch below knows the type.
  base::Result<PublicKey> key = base::Fail("unsupported key type {}", std::string_view(kty->as_string()));
  if (kty->as_string() == "RSA") {
    key = rsaKey(o);
  } else if (kty->as_string() == "EC") {
    key = ecKey(o);
  } else if (kty->as_string() == "OKP") {
    key = okpKey(o);
  } else if (kty->as_string() == "oct") {
    key = base::Fail("symmetric key ignored");
  }
  if (!key) return key;
  // Without this member the key ID stays empty, and the key can still serve tokens that name none.
  if (const auto* kid = o.if_contains("kid"); kid != nullptr) {
    if (!kid->is_string()) return base::Fail("\"kid\" is not a string");
    key->kid = std::string(kid->as_string());
  }
  // A key that names its algorithm accepts only that one, if its type can make it.
  if (const auto* alg = o.if_contains("alg"); alg != nullptr) {
    // An RSA key naming "RS256" shrinks from six algorithms to one and then fails a PS256 token. A
    // name outside the table, or "ES256" on an RSA key, drops the entry.
    auto a = alg->is_string() ? AlgFromName(std::string_view(alg->as_string())) : std::nullopt;
    if (!a || !key->Accepts(*a)) return base::Fail("\"alg\" does not fit the key");
    key->algs = {*a};
  }
  return key;
}

// Null for EdDSA is deliberate input to OpenSSL: Ed25519 does its own hashing and takes no digest.
const EVP_MD* digestOf(Alg a) {
  switch (a) {
    case Alg::kRS256:
    case Alg::kPS256:
    case Alg::kES256:
      return EVP_sha256();
    case Alg::kRS384:
    case Alg::kPS384:
    case Alg::kES384:
      return EVP_sha384();
    case Alg::kRS512:
    case Alg::kPS512:
    case Alg::kES512:
      return EVP_sha512();
    case Alg::kEdDSA:
      return nullptr;
  }
  return nullptr;
}

// JWS carries r||s; OpenSSL checks DER.
std::optional<std::string> ecdsaDER(std::string_view raw, size_t size) {
  // 64 octets for P-256, 132 for P-521. The test also keeps both reads below inside the text.
  if (raw.size() != 2 * size) return std::nullopt;
  SigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(size), nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data() + size), static_cast<int>(size), nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so they are freed by hand on
  // this path alone; BN_free accepts null.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer itself, so it has to be released after the
  // copy.
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace

std::optional<Alg> AlgFromName(std::string_view name) {
  for (const AlgInfo& a : kAlgs) {
    if (a.name == name) return a.alg;
  }
  return std::nullopt;
}

std::string_view AlgName(Alg alg) {
  for (const AlgInfo& a : kAlgs) {
    if (a.alg == alg) return a.name;
  }
  return "";
}

bool PublicKey::Accepts(Alg a) const { return std::find(algs.begin(), algs.end(), a) != algs.end(); }

base::Result<KeySet> ParseKeySet(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(json, ec);
  if (ec) return base::Fail("key set is not JSON: {}", ec.message());
  const auto* keys = doc.is_object() ? doc.as_object().if_contains("keys") : nullptr;
  if (keys == nullptr || !keys->is_array()) return base::Fail("key set has no \"keys\" list");
  KeySet set;
  size_t i = 0;
  // The index counts skipped entries too, so a symmetric key in second place is logged as
  // "keys[1]: symmetric key ignored".
  for (const auto& v : keys->as_array()) {
    auto key = parseKey(v);
    if (key) {
      set.keys.push_back(std::move(*key));
    } else {
      set.skipped.push_back(fmt::format("keys[{}]: {}", i, key.error().message()));
    }
    ++i;
  }
  if (set.keys.empty()) {
    // Only the first reason goes into the error; an empty list has none to give.
    std::string why = set.skipped.empty() ? "empty" : fmt::format("{}", set.skipped.front());
    return base::Fail("key set has no usable key ({})", why);
  }
  return set;
}

bool VerifySignature(const PublicKey& key, Alg alg, std::string_view input, std::string_view sig) {
  // Has to come first: it ties the algorithm, which a token supplies, to the type of the key, and
  // the length rules below rely on that match.
  if (!key.Accepts(alg)) return false;
  std::string der;
  if (const Curve* c = curveOf(alg)) {
    auto converted = ecdsaDER(sig, c->size);
    if (!converted) return false;
    der = std::move(*converted);
    // The view now points into der, which is declared outside this block so that it lives until
    // the final check.
    sig = der;
  } else if (alg == Alg::kEdDSA) {
    if (sig.size() != 64) return false;
  } else if (sig.size() != static_cast<size_t>(EVP_PKEY_get_size(key.pkey.get()))) {
    // An RSA signature is as long as the modulus: 256 octets for 2048 bits.
    return false;
  }
  MDCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // The context returned in pctx belongs to md and must not be freed separately.
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, digestOf(alg), nullptr, key.pkey.get()) != 1) {
    return false;
  }
  // Without these settings OpenSSL checks PKCS #1 v1.5 padding, which is what the RS algorithms
  // need. The salt must be as long as the digest, 32 octets for PS256.
  if (alg == Alg::kPS256 || alg == Alg::kPS384 || alg == Alg::kPS512) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1) {
      return false;
    }
  }
  // The one-shot call is needed because Ed25519 cannot take its input in parts. Errors may come
  // back negative, so only 1 counts as verified.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

}  // namespace halyx::oauth
