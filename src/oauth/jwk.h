// Public keys of a JSON Web Key Set and JWS signature checks with OpenSSL. Each key accepts only
// the algorithms its type can make (and only its own "alg" when it names one), so a token never
// chooses how its signature is checked: symmetric keys, "none" and HMAC are never accepted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace halyx::oauth {

// The accepted JWS algorithms.
enum class Alg { kRS256, kRS384, kRS512, kPS256, kPS384, kPS512, kES256, kES384, kES512, kEdDSA };

// The algorithm a JWS header names, or nothing when it is not accepted ("none", HS256, ...).
std::optional<Alg> AlgFromName(std::string_view name);
std::string_view AlgName(Alg alg);

struct PublicKey {
  std::string kid;  // may be empty
  std::vector<Alg> algs;
  std::shared_ptr<EVP_PKEY> pkey;

  bool Accepts(Alg a) const;
};

struct KeySet {
  std::vector<PublicKey> keys;
  // Entries left out (symmetric, unknown type, too weak, malformed), with why, for the log.
  std::vector<std::string> skipped;
};

// Smallest RSA modulus accepted.
inline constexpr int kMinRSABits = 2048;
inline constexpr int kMaxRSABits = 16384;

// Parses a key set document ({"keys":[...]}). Fails when the text is no such document or when no
// entry is usable.
base::Result<KeySet> ParseKeySet(std::string_view json);

// Checks a JWS signature made with `alg` by `key` over `signingInput` ("<header>.<payload>").
// ECDSA signatures are the raw r||s of JWS; a length other than the curve's fails.
bool VerifySignature(const PublicKey& key, Alg alg, std::string_view signingInput,
                     std::string_view signature);

}  // namespace halyx::oauth
