// The API key store: does a presented key belong to a configured key, and which one. Keys are
// held as argon2id hashes; a check derives the hash again on the blocking pool, never on the
// caller's I/O thread, and recent answers are remembered by a digest of the presented key.
//
// A store is immutable once built (a reload builds a new one); Verify is safe from any number of
// coroutines at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "keyhash/hash.h"

namespace boost::asio {
class thread_pool;
}

namespace halyx::auth {

inline const base::Sentinel ErrKeyMissing{"auth key missing"};
inline const base::Sentinel ErrKeyInvalid{"auth key invalid"};
inline const base::Sentinel ErrKeyExpired{"auth key expired"};

// One configured key.
struct KeyConfig {
  std::string ID;
  std::string Hash;
  std::vector<std::string> Scopes;
  base::Time ExpiresAt = base::Time::Zero();  // zero: never
};

// Most answers remembered; beyond it one entry makes room (a refusal before an acceptance).
inline constexpr size_t kMaxCacheEntries = 4096;
// Derivations running at once, and waiting, per store: a flood of well-shaped wrong keys costs
// one derivation's memory and lanes at a time, never holds the shared pool for long, and a check
// that cannot start within a few derivation times is refused at once rather than left to wait.
inline constexpr size_t kDefaultMaxDerivations = 1;
inline constexpr size_t kDefaultMaxWaiting = 16;

struct StoreOptions {
  // Where derivations run; null runs them inline (offline commands, never the gateway).
  boost::asio::thread_pool* pool = nullptr;
  size_t maxDerivations = kDefaultMaxDerivations;
  size_t maxWaiting = kDefaultMaxWaiting;
  // The clock; the wall clock when empty.
  std::function<base::Time()> now{};
};

class KeyStore {
 public:
  ~KeyStore();
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  // The matching key's ID, or ErrKeyMissing (empty key), ErrKeyInvalid (no match, not shaped like
  // an API key, or too many checks waiting) or ErrKeyExpired.
  boost::asio::awaitable<base::Result<std::string>> Verify(std::string presented) const;

  // Derivations done so far (tests and benchmarks observe the cache through it).
  size_t Derivations() const;
  size_t CacheSize() const;

  struct Impl;

 private:
  friend base::Result<std::shared_ptr<const KeyStore>> NewStore(const std::vector<KeyConfig>&,
                                                                base::Duration, StoreOptions);
  KeyStore();
  std::shared_ptr<Impl> impl_;
};

// Parses every key's hash (bounded parameters included); the first bad one fails the whole store
// with "key %q hash: %w".
base::Result<std::shared_ptr<const KeyStore>> NewStore(const std::vector<KeyConfig>& keys,
                                                       base::Duration cacheTTL,
                                                       StoreOptions opts = {});

// Whether a credential has the shape of an API key ("halyx_live_" and 32 lower-case hex digits).
bool LooksLikeAPIKey(std::string_view credential);

}  // namespace halyx::auth
