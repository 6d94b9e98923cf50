#include "auth/key_store.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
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

// What a derivation round reports: the index of the first matching key, none, that it was not
// run for want of room, or that its answer is in the cache now.
constexpr long kNoMatch = -1;
constexpr long kBusy = -2;
constexpr long kRetry = -3;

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

KeyCheckLimits KeyCheckLimits::Effective() const {
  KeyCheckLimits e = *this;
  if (e.maxParallel == 0) {
    const size_t hw = std::thread::hardware_concurrency();
    e.maxParallel = std::clamp<size_t>(hw, 1, kDefaultMaxParallel);
  }
  if (e.maxMemoryMiB == 0) e.maxMemoryMiB = kDefaultMaxMemoryMiB;
  if (e.perClientPerSecond <= 0) e.perClientPerSecond = kDefaultPerClientPerSecond;
  if (e.perClientBurst == 0) e.perClientBurst = kDefaultPerClientBurst;
  if (e.maxWaiting == 0) e.maxWaiting = kDefaultMaxWaiting;
  return e;
}

namespace {

// Addresses whose budgets are remembered; beyond it the refilled ones are forgotten first.
constexpr size_t kMaxBudgets = 16384;

// One address's budget of derivations.
struct budget {
  double tokens = 0;
  base::Time last;
};

// One derivation round of a presented key, and every check that waits for its answer.
struct flight {
  Digest digest;
  std::string presented;
  std::string client;  // the address charged for it
  std::vector<std::move_only_function<void(long)>> waiters;
};

}  // namespace

struct KeyStore::Impl {
  std::vector<keyEntry> keys;
  std::unordered_map<std::string_view, size_t> byID;  // views into keys
  base::Duration cacheTTL{0};
  asio::thread_pool* pool = nullptr;
  KeyCheckLimits limits;
  size_t parallel = 1;
  std::function<base::Time()> now;
  std::atomic<size_t> derivations{0};

  mutable std::mutex mu;  // guards the cache
  std::unordered_map<Digest, cacheEntry, DigestHash> cache;
  std::list<Digest> refusals;     // oldest first
  std::list<Digest> acceptances;  // oldest first

  // Guards the capacity: flights, the per-address queues and the budgets. Taken before mu when
  // both are held.
  std::mutex qmu;
  size_t running = 0;
  size_t queued = 0;
  std::unordered_set<std::string> active;  // addresses with a round running
  std::unordered_map<Digest, std::shared_ptr<flight>, DigestHash> flights;
  std::unordered_map<std::string, std::deque<std::shared_ptr<flight>>> queues;
  std::deque<std::string> turns;  // addresses with queued rounds, next served first
  std::unordered_map<std::string, budget> budgets;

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

  // Whether the cache holds a live answer for the digest.
  bool cachedLocked(const Digest& d) {
    if (cacheTTL.count() <= 0) return false;
    const base::Time t = now();
    std::lock_guard lk(mu);
    auto it = cache.find(d);
    return it != cache.end() && !t.After(it->second.ValidTill);
  }

  // The answer of a round as the cache keeps it; expired keys are refused by their own expiry.
  void rememberRound(const Digest& d, long found) {
    const base::Time t = now();
    if (found == kNoMatch) {
      remember(d, cacheEntry{"", base::Time::Zero(), t.Add(cacheTTL), true, {}});
      return;
    }
    const keyEntry& k = keys[static_cast<size_t>(found)];
    if (!k.ExpiresAt.IsZero() && t.After(k.ExpiresAt)) return;
    remember(d, cacheEntry{k.ID, k.ExpiresAt, t.Add(cacheTTL), false, {}});
  }

  // Takes one derivation from the address's budget when it has one.
  bool spendLocked(const std::string& client, base::Time t) {
    const double burst = static_cast<double>(limits.perClientBurst);
    auto it = budgets.find(client);
    if (it == budgets.end()) {
      if (budgets.size() >= kMaxBudgets) pruneBudgetsLocked(t);
      it = budgets.emplace(client, budget{burst, t}).first;
    }
    budget& b = it->second;
    // A clock that went back refills nothing.
    const double elapsed = std::max(0.0, std::chrono::duration<double>(t.Sub(b.last)).count());
    b.tokens = std::min(burst, b.tokens + elapsed * limits.perClientPerSecond);
    b.last = t;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
  }

  // Forgets the budgets that have refilled (the same as never seen); failing that, half of them.
  void pruneBudgetsLocked(base::Time t) {
    const double burst = static_cast<double>(limits.perClientBurst);
    std::erase_if(budgets, [&](const auto& kv) {
      const double elapsed = std::chrono::duration<double>(t.Sub(kv.second.last)).count();
      return kv.second.tokens + elapsed * limits.perClientPerSecond >= burst;
    });
    if (budgets.size() < kMaxBudgets) return;
    for (auto it = budgets.begin(); it != budgets.end() && budgets.size() > kMaxBudgets / 2;) {
      it = budgets.erase(it);
    }
  }

  // Room in the queue for one more round of `client`: free, or made by dropping the newest round
  // of the address with the most waiting when that is at least two more than this one has, so
  // a few addresses cannot hold the whole queue. The dropped round's checks are answered busy.
  bool makeRoomLocked(const std::string& client,
                      std::vector<std::move_only_function<void(long)>>& dropped) {
    if (queued < limits.maxWaiting) return true;
    auto mine = queues.find(client);
    const size_t have = mine == queues.end() ? 0 : mine->second.size();
    auto most = queues.end();
    for (auto it = queues.begin(); it != queues.end(); ++it) {
      if (most == queues.end() || it->second.size() > most->second.size()) most = it;
    }
    if (most == queues.end() || most->second.size() < have + 2) return false;
    std::shared_ptr<flight> f = std::move(most->second.back());
    most->second.pop_back();
    --queued;
    flights.erase(f->digest);
    for (auto& w : f->waiters) dropped.push_back(std::move(w));
    if (most->second.empty()) {
      std::erase(turns, most->first);
      queues.erase(most);
    }
    return true;
  }

  // Whether a round of `client` may take a lane now. An address runs one round at a time (the
  // default budget allows fewer rounds than one lane serves), so the other lanes stay for other
  // addresses, whose rounds also run faster for it: parallel derivations share memory bandwidth.
  bool mayStartLocked(const std::string& client) const {
    return running < parallel && !active.contains(client);
  }

  void beginLocked(const std::string& client) {
    ++running;
    active.insert(client);
  }

  void endLocked(const std::string& client) {
    --running;
    active.erase(client);
  }

  // The next round to run, its lane taken: the front round of the first address in turn that
  // may start one. That address, if it has more, waits for its next turn behind the others.
  std::shared_ptr<flight> nextLocked() {
    for (auto t = turns.begin(); t != turns.end(); ++t) {
      if (!mayStartLocked(*t)) continue;
      std::string client = std::move(*t);
      turns.erase(t);
      auto it = queues.find(client);
      std::shared_ptr<flight> f = std::move(it->second.front());
      it->second.pop_front();
      --queued;
      if (it->second.empty()) {
        queues.erase(it);
      } else {
        turns.push_back(client);
      }
      beginLocked(client);
      return f;
    }
    return nullptr;
  }

  // Joins the round of this digest, or starts or queues one charged to `client`; `done` gets
  // the round's answer, kBusy without room, or kRetry when the answer has just been cached.
  static void join(const std::shared_ptr<Impl>& self, const Digest& d, std::string& presented,
                   const std::string& client, std::move_only_function<void(long)> done) {
    std::vector<std::move_only_function<void(long)>> dropped;
    std::shared_ptr<flight> run;
    long refuse = 0;
    {
      std::lock_guard lk(self->qmu);
      if (auto it = self->flights.find(d); it != self->flights.end()) {
        it->second->waiters.push_back(std::move(done));
        return;
      }
      // A round that ended between the caller's lookup and here has cached its answer.
      if (self->cachedLocked(d)) {
        refuse = kRetry;
      } else if (!self->spendLocked(client, self->now())) {
        refuse = kBusy;
      } else if (!self->mayStartLocked(client) && !self->makeRoomLocked(client, dropped)) {
        self->budgets[client].tokens += 1;  // nothing was derived for it
        refuse = kBusy;
      } else {
        auto f = std::make_shared<flight>();
        f->digest = d;
        f->presented = std::move(presented);
        f->client = client;
        f->waiters.push_back(std::move(done));
        self->flights.emplace(d, f);
        if (self->mayStartLocked(client)) {
          self->beginLocked(client);
          run = std::move(f);
        } else {
          auto& q = self->queues[client];
          if (q.empty()) {
            // An address that has derived little lately takes the next turn, ahead of those
            // that keep the queue busy: an occasional caller waits for one free lane at most.
            const double left = self->budgets[client].tokens;
            if (left + 1 >= static_cast<double>(self->limits.perClientBurst)) {
              self->turns.push_front(client);
            } else {
              self->turns.push_back(client);
            }
          }
          q.push_back(std::move(f));
          ++self->queued;
        }
      }
    }
    for (auto& w : dropped) w(kBusy);
    if (refuse != 0) {
      done(refuse);
      return;
    }
    if (run) start(self, std::move(run));
  }

  static void start(std::shared_ptr<Impl> self, std::shared_ptr<flight> f) {
    asio::thread_pool& pool = *self->pool;
    asio::post(pool, [self = std::move(self), f = std::move(f)]() mutable {
      for (;;) {
        const long found = self->match(f->presented);
        self->rememberRound(f->digest, found);
        std::shared_ptr<flight> next;
        {
          std::lock_guard lk(self->qmu);
          self->flights.erase(f->digest);
          self->endLocked(f->client);
          next = self->nextLocked();
        }
        for (auto& w : f->waiters) w(found);
        if (!next) return;
        // The next round runs on this thread, in the lane just freed.
        f = std::move(next);
      }
    });
  }

  // The round's answer on the caller's executor: a key index, kNoMatch, kBusy or kRetry.
  // The referenced strings outlive the call: the caller awaits it at once.
  static asio::awaitable<long> derive(std::shared_ptr<Impl> self, Digest d, std::string& presented,
                                      const std::string& client) {
    auto ex = co_await asio::this_coro::executor;
    auto init = [&](auto handler) {
      auto work = asio::make_work_guard(ex);
      join(self, d, presented, client,
           [handler = std::move(handler), work = std::move(work)](long r) mutable {
             auto hex = asio::get_associated_executor(handler, work.get_executor());
             asio::post(hex, [handler = std::move(handler), r]() mutable {
               std::move(handler)(r);
             });
             work.reset();
           });
    };
    const long r = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(long)>(
        init, asio::use_awaitable);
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

size_t KeyStore::Parallel() const { return impl_->parallel; }

const std::vector<std::string>& KeyStore::ScopesOf(std::string_view id) const {
  static const std::vector<std::string> kNone;
  auto it = impl_->byID.find(id);
  return it == impl_->byID.end() ? kNone : impl_->keys[it->second].Scopes;
}

asio::awaitable<base::Result<std::string>> KeyStore::Verify(std::string presented,
                                                            std::string client) const {
  std::shared_ptr<Impl> impl = impl_;
  if (presented.empty()) co_return base::Fail(base::Error(ErrKeyMissing));
  // Nothing that cannot be an API key is worth a derivation.
  if (!LooksLikeAPIKey(presented)) co_return base::Fail(base::Error(ErrKeyInvalid));
  const Digest d = digestOf(presented);
  base::Time now;
  long found = kRetry;
  // A retry follows only a round that ended while this check was on its way to join it.
  for (int attempt = 0; found == kRetry; ++attempt) {
    now = impl->now();
    if (auto hit = impl->lookup(d, now)) co_return std::move(*hit);
    if (impl->pool == nullptr) {
      found = impl->match(presented);
      impl->rememberRound(d, found);
    } else if (attempt == 2) {
      found = kBusy;
    } else {
      // A round that starts takes the key; any other answer leaves it here.
      found = co_await Impl::derive(impl, d, presented, client);
    }
  }
  if (found == kBusy) co_return base::Fail(base::Error(ErrKeyCheckBusy));
  if (found == kNoMatch) co_return base::Fail(base::Error(ErrKeyInvalid));
  const keyEntry& k = impl->keys[static_cast<size_t>(found)];
  if (!k.ExpiresAt.IsZero() && now.After(k.ExpiresAt)) {
    co_return base::Fail(base::Error(ErrKeyExpired));
  }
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
      return base::Fail(
          base::Wrap(parsed.error(), fmt::format("key {} hash: %w", base::Quote(k.ID))));
    }
    impl->keys.push_back(keyEntry{k.ID, std::move(*parsed), k.Scopes, k.ExpiresAt});
  }
  uint32_t roundKiB = 0;
  for (size_t i = 0; i < impl->keys.size(); ++i) {
    impl->byID.emplace(impl->keys[i].ID, i);
    roundKiB = std::max(roundKiB, impl->keys[i].Hash.memory);
  }
  impl->cacheTTL = cacheTTL;
  impl->pool = opts.pool;
  impl->limits = opts.limits.Effective();
  // A round derives one key after the other, so it holds the largest hash's memory at most.
  const size_t fit = roundKiB == 0 ? impl->limits.maxParallel
                                   : impl->limits.maxMemoryMiB * 1024 / roundKiB;
  impl->parallel = std::clamp<size_t>(fit, 1, impl->limits.maxParallel);
  impl->now = opts.now ? std::move(opts.now) : std::function<base::Time()>(base::Now);
  std::shared_ptr<KeyStore> store(new KeyStore());
  store->impl_ = std::move(impl);
  return std::shared_ptr<const KeyStore>(std::move(store));
}

}  // namespace halyx::auth
