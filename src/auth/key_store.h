// The API key store: does a presented key belong to a configured key, and which one. Keys are
// held as argon2id hashes; a check derives the hash again on a pool, never on the caller's I/O
// thread, and recent answers are remembered by a digest of the presented key.
//
// Derivations are expensive (one costs a hash's memory and passes for every configured key), so
// a flood of wrong keys must not lock valid callers out: concurrent checks of one presented key
// share one derivation, each client address has its own budget of derivations and runs one at a
// time, derivations run in parallel up to a count and a memory bound, and waiting checks are
// served round-robin across addresses. A check that finds no room is answered ErrKeyCheckBusy, never "invalid", and that
// answer is never remembered.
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
// No derivation could start for this check now: the caller's budget or the store's capacity is
// spent. Says nothing about the key.
inline const base::Sentinel ErrKeyCheckBusy{"auth key check busy"};

// One configured key.
struct KeyConfig {
  std::string ID;
  std::string Hash;
  std::vector<std::string> Scopes;
  base::Time ExpiresAt = base::Time::Zero();  // zero: never
};

// Most answers remembered; beyond it one entry makes room (a refusal before an acceptance).
inline constexpr size_t kMaxCacheEntries = 4096;

// Defaults of the derivation capacity, used wherever an option is zero. The parallel default is
// the lesser of this and the hardware threads.
inline constexpr size_t kDefaultMaxParallel = 4;
inline constexpr size_t kDefaultMaxMemoryMiB = 512;
inline constexpr double kDefaultPerClientPerSecond = 2;
inline constexpr size_t kDefaultPerClientBurst = 8;
inline constexpr size_t kDefaultMaxWaiting = 64;

// How many derivations may run at once, how many each address may start (a token bucket), and
// how many rounds may wait for a lane.
struct KeyCheckLimits {
  size_t maxParallel = 0;
  size_t maxMemoryMiB = 0;  // the sum of the running derivations' hash memory
  double perClientPerSecond = 0;
  size_t perClientBurst = 0;
  size_t maxWaiting = 0;

  // Zeros replaced by the defaults.
  KeyCheckLimits Effective() const;
};

struct StoreOptions {
  // Where derivations run; null runs them inline without any limit (offline commands, never the
  // gateway). The pool should have at least limits.maxParallel threads of its own.
  boost::asio::thread_pool* pool = nullptr;
  KeyCheckLimits limits{};
  // The clock of expiry, cache lifetimes and the per-address budgets; the wall clock when empty.
  std::function<base::Time()> now{};
};

class KeyStore {
 public:
  ~KeyStore();
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  // The matching key's ID, or ErrKeyMissing (empty key), ErrKeyInvalid (no match, or not shaped
  // like an API key), ErrKeyExpired, or ErrKeyCheckBusy (no room for a derivation now). `client`
  // names the caller's address, whose budget a derivation is charged to.
  boost::asio::awaitable<base::Result<std::string>> Verify(std::string presented,
                                                           std::string client = {}) const;

  // The scopes of the key with this ID; empty for an unknown ID.
  const std::vector<std::string>& ScopesOf(std::string_view id) const;

  // Derivations done so far (tests and benchmarks observe the cache through it).
  size_t Derivations() const;
  size_t CacheSize() const;
  // Derivations that may run at once: the count bound, lowered so that their memory fits.
  size_t Parallel() const;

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
