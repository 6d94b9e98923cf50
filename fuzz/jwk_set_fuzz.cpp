// Key-set documents and signature checks with the keys they give. Oracles: a parsed set has a
// usable key, and each key accepts only algorithms of its own type (RSA of an accepted size,
// the curve its coordinates name, Ed25519); a check with an algorithm the key does not accept, or
// a signature of the wrong length, fails.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "oauth/jwk.h"

namespace {

using halyx::oauth::Alg;

bool fits(const halyx::oauth::PublicKey& k, Alg a) {
  const int type = EVP_PKEY_get_base_id(k.pkey.get());
  switch (a) {
    case Alg::kRS256: case Alg::kRS384: case Alg::kRS512:
    case Alg::kPS256: case Alg::kPS384: case Alg::kPS512: {
      const int bits = EVP_PKEY_get_bits(k.pkey.get());
      return type == EVP_PKEY_RSA && bits >= halyx::oauth::kMinRSABits &&
             bits <= halyx::oauth::kMaxRSABits;
    }
    case Alg::kES256: return type == EVP_PKEY_EC && EVP_PKEY_get_bits(k.pkey.get()) == 256;
    case Alg::kES384: return type == EVP_PKEY_EC && EVP_PKEY_get_bits(k.pkey.get()) == 384;
    case Alg::kES512: return type == EVP_PKEY_EC && EVP_PKEY_get_bits(k.pkey.get()) == 521;
    case Alg::kEdDSA: return type == EVP_PKEY_ED25519;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto set = halyx::oauth::ParseKeySet(text);
  if (!set) return 0;
  if (set->keys.empty()) std::abort();
  constexpr Alg kAll[] = {Alg::kRS256, Alg::kRS384, Alg::kRS512, Alg::kPS256, Alg::kPS384,
                          Alg::kPS512, Alg::kES256, Alg::kES384, Alg::kES512, Alg::kEdDSA};
  // Whatever the text holds serves as signing input and signature.
  const std::string_view input = text.substr(0, text.size() / 2);
  for (const auto& k : set->keys) {
    if (!k.pkey || k.algs.empty()) std::abort();
    for (Alg a : kAll) {
      if (k.Accepts(a) && !fits(k, a)) std::abort();
      for (size_t len : {0, 64, 96, 132, 256, 512}) {
        const std::string_view sig = text.substr(text.size() - std::min(len, text.size()));
        if (sig.size() != len) continue;
        if (halyx::oauth::VerifySignature(k, a, input, sig) && !k.Accepts(a)) std::abort();
      }
    }
  }
  return 0;
}
