// Caller identity on the request path: an API key answered from the store's cache (on the I/O
// thread), and an RS256 signature check with a 2048-bit key plus the parsing around it.
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "auth/key_store.h"
#include "base/async.h"
#include "base/base64.h"
#include "keyhash/hash.h"
#include "oauth/jwk.h"

namespace {

using namespace halyx;

// The whole timed loop runs inside a single coroutine, so spawning it and starting the io_context
// are paid once and not per check.
void BM_KeyStoreCachedVerify(benchmark::State& state) {
  const std::string plain = "halyx_live_0123456789abcdef0123456789abcdef";
  std::vector<auth::KeyConfig> keys(1);
  keys[0].ID = "k";
  keys[0].Hash = keyhash::HashKey(plain).value_or("");
  auto store = auth::NewStore(keys, std::chrono::seconds(3600));
  // This first Verify runs before timing starts and pays for the one key derivation that the check
  // after the loop allows for.
  if (!store || !base::RunSync((*store)->Verify(plain))) {
    state.SkipWithError("store");
    return;
  }
  boost::asio::io_context ioc;
  bool ok = true;
  // The lambda captures locals by reference. That holds because ioc.run() below returns only when
  // the coroutine has finished, while they are all still in scope.
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
          // Verify consumes its argument, so each pass moves in a new copy and plain stays intact;
          // the copy is part of the measured time.
          std::string key = plain;
          auto r = co_await (*store)->Verify(std::move(key));
          // Once false, ok stays false, so a single failed check anywhere in the loop is still
          // seen after it.
          ok = ok && r.has_value();
        }
      },
      boost::asio::detached);
  ioc.run();
  // More than one derivation means that some timed pass did the slow work, and the figure would no
  // longer describe cached checks.
  if (!ok || (*store)->Derivations() != 1) state.SkipWithError("a check missed the cache");
}
BENCHMARK(BM_KeyStoreCachedVerify);

// Returns the number as big-endian bytes without leading zeros, the form a JWK wants before
// base64url. The modulus of a 2048-bit key gives 256 bytes, and the exponent 65537 gives three: 01
// 00 01. OpenSSL allocates bn because it starts as null, so it is freed here.
std::string bnBytes(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

void BM_RS256Verify(benchmark::State& state) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  const std::string jwks = R"({"keys":[{"kty":"RSA","kid":"k","n":")" +
                           base::EncodeBase64URL(bnBytes(key.get(), OSSL_PKEY_PARAM_RSA_N)) +
                           R"(","e":")" +
                           base::EncodeBase64URL(bnBytes(key.get(), OSSL_PKEY_PARAM_RSA_E)) + "\"}]}";
  auto set = oauth::ParseKeySet(jwks);
  const std::string input = base::EncodeBase64URL(R"({"alg":"RS256","kid":"k"})") + "." +
                            base::EncodeBase64URL(R"({"iss":"https://idp.example","aud":"halyx","sub":"alice","exp":4102444800})");
  // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes. len passes that capacity in
  // and receives the length written.
  std::string sig(256, '\0');
  size_t len = sig.size();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // With no padding set, OpenSSL signs with PKCS#1 v1.5 for an RSA key, which together with
  // SHA-256 is what RS256 means.
  if (!set || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    state.SkipWithError("setup");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(oauth::VerifySignature(set->keys[0], oauth::Alg::kRS256, input, sig));
  }
}
BENCHMARK(BM_RS256Verify);

}  // namespace

BENCHMARK_MAIN();
