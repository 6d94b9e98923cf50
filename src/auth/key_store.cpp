#include "auth/key_store.h"

#include <openssl/sha.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/quote.h"

// g++ 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halyx::auth {

namespace asio = boost::asio;

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

struct DigestHash {
  size_t operator()(const Digest& d) const noexcept {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

Digest digestOf(std::string_view s) {
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

struct keyEntry {
  std::string ID;
  keyhash::ParsedHash Hash;
  std::vector<std::string> Scopes;
  base::Time ExpiresAt;
};

struct cacheEntry {
  std::string ID;  // empty for a refusal
  base::Time ExpiresAt;
  base::Time ValidTill;
  bool Invalid = false;
  std::list<Digest>::iterator pos;  // in the list of its kind, oldest first
};

// What a derivation round reports: the index of the first matching key, none, or that it was
// not run because too many were waiting.
constexpr long kNoMatch = -1;
constexpr long kBusy = -2;

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool LooksLikeAPIKey(std::string_view s) {
  if (s.size() != keyhash::kPlainKeyLength || !s.starts_with(keyhash::kPlainKeyPrefix)) {
    return false;
  }
  for (char c : s.substr(keyhash::kPlainKeyPrefix.size())) {
    if (!isLowerHex(c)) return false;
  }
  return true;
}

struct KeyStore::Impl {
  std::vector<keyEntry> keys;
  base::Duration cacheTTL{0};
  asio::thread_pool* pool = nullptr;
  size_t maxDerivations = kDefaultMaxDerivations;
  size_t maxWaiting = kDefaultMaxWaiting;
  std::function<base::Time()> now;
  std::atomic<size_t> derivations{0};

  mutable std::mutex mu;  // guards the cache
  std::unordered_map<Digest, cacheEntry, DigestHash> cache;
  std::list<Digest> refusals;     // oldest first
  std::list<Digest> acceptances;  // oldest first

  // Guards the derivation queue.
  std::mutex qmu;
  size_t running = 0;
  std::deque<std::move_only_function<void(bool)>> waiting;

  // Compares the presented key with every key (also after a match), each in constant time.
  long match(std::string_view presented) {
    long found = kNoMatch;
    for (size_t i = 0; i < keys.size(); ++i) {
      derivations.fetch_add(1, std::memory_order_relaxed);
      const bool ok = keyhash::VerifyHash(keys[i].Hash, presented);
      if (ok && found == kNoMatch) found = static_cast<long>(i);
    }
    return found;
  }

  void eraseLocked(std::unordered_map<Digest, cacheEntry, DigestHash>::iterator it) {
    (it->second.Invalid ? refusals : acceptances).erase(it->second.pos);
    cache.erase(it);
  }

  // One entry makes room: the oldest refusal, so junk keys never push out accepted ones while
  // refusals remain.
  void evictOneLocked() {
    std::list<Digest>& from = refusals.empty() ? acceptances : refusals;
    if (from.empty()) return;
    cache.erase(from.front());
    from.pop_front();
  }

  void remember(const Digest& d, cacheEntry e) {
    if (cacheTTL.count() <= 0) return;
    std::lock_guard lk(mu);
    if (auto it = cache.find(d); it != cache.end()) {
      eraseLocked(it);
    } else if (cache.size() >= kMaxCacheEntries) {
      evictOneLocked();
    }
    std::list<Digest>& list = e.Invalid ? refusals : acceptances;
    list.push_back(d);
    e.pos = std::prev(list.end());
    cache.emplace(d, std::move(e));
  }

  // A cached answer, or nothing on a miss.
  std::optional<base::Result<std::string>> lookup(const Digest& d, base::Time t) {
    if (cacheTTL.count() <= 0) return std::nullopt;
    std::lock_guard lk(mu);
    auto it = cache.find(d);
    if (it == cache.end()) return std::nullopt;
    const cacheEntry& e = it->second;
    if (t.After(e.ValidTill)) {
      eraseLocked(it);
      return std::nullopt;
    }
    if (e.Invalid) return base::Result<std::string>(base::Fail(base::Error(ErrKeyInvalid)));
    if (!e.ExpiresAt.IsZero() && t.After(e.ExpiresAt)) {
      eraseLocked(it);
      return base::Result<std::string>(base::Fail(base::Error(ErrKeyExpired)));
    }
    return base::Result<std::string>(e.ID);
  }

  // Runs job(true) on the pool when a slot is free, queues it otherwise, and runs job(false) at
  // once when the queue is full.
  static void submit(const std::shared_ptr<Impl>& self, std::move_only_function<void(bool)> job) {
    std::unique_lock lk(self->qmu);
    if (self->running < self->maxDerivations) {
      ++self->running;
      lk.unlock();
      start(self, std::move(job));
    } else if (self->waiting.size() < self->maxWaiting) {
      self->waiting.push_back(std::move(job));
    } else {
      lk.unlock();
      job(false);
    }
  }

  static void start(std::shared_ptr<Impl> self, std::move_only_function<void(bool)> job) {
    asio::thread_pool& pool = *self->pool;
    asio::post(pool, [self = std::move(self), job = std::move(job)]() mutable {
      job(true);
      std::unique_lock lk(self->qmu);
      if (self->waiting.empty()) {
        --self->running;
        return;
      }
      auto next = std::move(self->waiting.front());
      self->waiting.pop_front();
      lk.unlock();
      start(std::move(self), std::move(next));
    });
  }

  // The derivation round on the pool, resuming on the caller's executor.
  static asio::awaitable<long> derive(std::shared_ptr<Impl> self, std::string presented) {
    if (self->pool == nullptr) co_return self->match(presented);
    auto ex = co_await asio::this_coro::executor;
    auto init = [self, ex, presented = std::move(presented)](auto handler) mutable {
      auto work = asio::make_work_guard(ex);
      submit(self, [self, presented = std::move(presented), handler = std::move(handler),
                    work = std::move(work)](bool run) mutable {
        const long r = run ? self->match(presented) : kBusy;
        auto hex = asio::get_associated_executor(handler, work.get_executor());
        asio::post(hex, [handler = std::move(handler), r]() mutable { std::move(handler)(r); });
        work.reset();
      });
    };
    const long r = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(long)>(
        std::move(init), asio::use_awaitable);
    co_return r;
  }
};

KeyStore::KeyStore() = default;
KeyStore::~KeyStore() = default;

size_t KeyStore::Derivations() const { return impl_->derivations.load(); }

size_t KeyStore::CacheSize() const {
  std::lock_guard lk(impl_->mu);
  return impl_->cache.size();
}

asio::awaitable<base::Result<std::string>> KeyStore::Verify(std::string presented) const {
  std::shared_ptr<Impl> impl = impl_;
  if (presented.empty()) co_return base::Fail(base::Error(ErrKeyMissing));
  // Nothing that cannot be an API key is worth a derivation.
  if (!LooksLikeAPIKey(presented)) co_return base::Fail(base::Error(ErrKeyInvalid));
  const base::Time now = impl->now();
  const Digest d = digestOf(presented);
  if (auto hit = impl->lookup(d, now)) co_return std::move(*hit);

  const long found = co_await Impl::derive(impl, std::move(presented));
  if (found == kBusy) {
    co_return base::Fail(base::Error(ErrKeyInvalid, "auth key invalid: too many key checks waiting"));
  }
  if (found == kNoMatch) {
    impl->remember(d, cacheEntry{"", base::Time::Zero(), now.Add(impl->cacheTTL), true, {}});
    co_return base::Fail(base::Error(ErrKeyInvalid));
  }
  const keyEntry& k = impl->keys[static_cast<size_t>(found)];
  // Refusals of expired keys are not remembered: the key stays refused by its own expiry.
  if (!k.ExpiresAt.IsZero() && now.After(k.ExpiresAt)) {
    co_return base::Fail(base::Error(ErrKeyExpired));
  }
  impl->remember(d, cacheEntry{k.ID, k.ExpiresAt, now.Add(impl->cacheTTL), false, {}});
  co_return k.ID;
}

base::Result<std::shared_ptr<const KeyStore>> NewStore(const std::vector<KeyConfig>& keys,
                                                       base::Duration cacheTTL,
                                                       StoreOptions opts) {
  auto impl = std::make_shared<KeyStore::Impl>();
  impl->keys.reserve(keys.size());
  for (const KeyConfig& k : keys) {
    auto parsed = keyhash::ParseBoundedHash(k.Hash);
    if (!parsed) {
      return base::Fail(base::Wrap(parsed.error(), fmt::format("key {} hash: %w", base::Quote(k.ID))));
    }
    impl->keys.push_back(keyEntry{k.ID, std::move(*parsed), k.Scopes, k.ExpiresAt});
  }
  impl->cacheTTL = cacheTTL;
  impl->pool = opts.pool;
  impl->maxDerivations = opts.maxDerivations == 0 ? kDefaultMaxDerivations : opts.maxDerivations;
  impl->maxWaiting = opts.maxWaiting;
  impl->now = opts.now ? std::move(opts.now) : std::function<base::Time()>(base::Now);
  std::shared_ptr<KeyStore> store(new KeyStore());
  store->impl_ = std::move(impl);
  return std::shared_ptr<const KeyStore>(std::move(store));
}

}  // namespace halyx::auth
