#include "ratelimit/memory_store.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace halyx::ratelimit {

namespace {

constexpr size_t kShards = 64;

// A continuous token bucket: starts full, refills at `limit` tokens per second, caps at `burst`.
struct Bucket {
  double limit = 0;
  int64_t burst = 0;
  double tokens = 0;
  int64_t last = 0;  // nanoseconds since the epoch of the last update

  double TokensAt(int64_t now) const {
    double t = tokens;
    // A clock that went backwards earns nothing and takes nothing away.
    if (now > last && limit > 0) t += limit * (static_cast<double>(now - last) / 1e9);
    return std::min(t, static_cast<double>(burst));
  }
  void Advance(int64_t now) {
    tokens = TokensAt(now);
    last = std::max(last, now);
  }
  bool Take(int64_t now) {
    Advance(now);
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
  }
};

struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

struct MemoryStore::Entry {
  std::mutex mu;  // guards lim
  Bucket lim;
  // Guarded by the shard's lock:
  double rate = 0;
  int64_t burst = 0;
  int64_t seen = 0;
};

struct alignas(64) MemoryStore::Shard {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Entry>, KeyHash, std::equal_to<>> limiters;
};

MemoryStore::MemoryStore(size_t maxEntries, Clock now)
    : maxEntries_(maxEntries == 0 ? kDefaultMaxEntries : maxEntries),
      clock_(std::move(now)),
      shards_(std::make_unique<Shard[]>(kShards)) {}

MemoryStore::~MemoryStore() = default;

int64_t MemoryStore::now() const { return clock_ ? clock_() : SystemNowNanos(); }

namespace {

// With the shard's lock held: new parameters keep the tokens earned so far under the old ones.
void touch(auto& e, int64_t now, double rate, int64_t burst) {
  if (e.rate != rate || e.burst != burst) {
    std::lock_guard lock(e.mu);
    e.lim.Advance(now);
    e.lim.limit = rate;
    e.lim.burst = burst;
    e.rate = rate;
    e.burst = burst;
  }
  e.seen = now;
}

}  // namespace

boost::asio::awaitable<bool> MemoryStore::Allow(std::string_view key, double rate, int64_t burst) {
  co_return AllowNow(key, rate, burst);
}

bool MemoryStore::AllowNow(std::string_view key, double rate, int64_t burst) {
  const int64_t t = now();
  const size_t shard = KeyHash{}(key) % kShards;
  std::shared_ptr<Entry> e;
  {
    Shard& sh = shards_[shard];
    std::lock_guard lock(sh.mu);
    if (auto it = sh.limiters.find(key); it != sh.limiters.end()) {
      touch(*it->second, t, rate, burst);
      e = it->second;
    }
  }
  if (!e) e = insert(key, shard, t, rate, burst);
  std::lock_guard lock(e->mu);
  return e->lim.Take(t);
}

std::shared_ptr<MemoryStore::Entry> MemoryStore::insert(std::string_view key, size_t shard,
                                                        int64_t now, double rate, int64_t burst) {
  auto add = [&](Shard& sh) {
    auto e = std::make_shared<Entry>();
    e->lim = Bucket{rate, burst, static_cast<double>(burst), now};
    e->rate = rate;
    e->burst = burst;
    e->seen = now;
    sh.limiters.emplace(std::string(key), e);
    return e;
  };
  {
    Shard& sh = shards_[shard];
    std::lock_guard lock(sh.mu);
    if (auto it = sh.limiters.find(key); it != sh.limiters.end()) {
      touch(*it->second, now, rate, burst);
      return it->second;
    }
    // Below the bound, reserve a slot without touching the other shards.
    size_t c = count_.load(std::memory_order_relaxed);
    while (c < maxEntries_) {
      if (count_.compare_exchange_weak(c, c + 1, std::memory_order_relaxed)) return add(sh);
    }
  }
  // At the bound: eviction looks at every bucket, so it holds every shard, always in index order.
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(kShards);
  for (size_t i = 0; i < kShards; ++i) locks.emplace_back(shards_[i].mu);
  Shard& sh = shards_[shard];
  if (auto it = sh.limiters.find(key); it != sh.limiters.end()) {
    touch(*it->second, now, rate, burst);
    return it->second;
  }
  if (count_.load(std::memory_order_relaxed) >= maxEntries_) evictLocked(now);
  count_.fetch_add(1, std::memory_order_relaxed);
  return add(sh);
}

void MemoryStore::evictLocked(int64_t now) {
  // Buckets that would be full now: forgetting them changes no answer.
  for (size_t i = 0; i < kShards; ++i) {
    auto& m = shards_[i].limiters;
    for (auto it = m.begin(); it != m.end();) {
      bool full;
      {
        std::lock_guard lock(it->second->mu);
        full = it->second->lim.TokensAt(now) >= static_cast<double>(it->second->lim.burst);
      }
      if (full) {
        it = m.erase(it);
        count_.fetch_sub(1, std::memory_order_relaxed);
      } else {
        ++it;
      }
    }
  }
  if (count_.load(std::memory_order_relaxed) < maxEntries_) return;

  using Iter = decltype(shards_[0].limiters)::iterator;
  struct Item {
    int64_t seen;
    size_t shard;
    Iter it;
  };
  std::vector<Item> items;
  items.reserve(count_.load(std::memory_order_relaxed));
  for (size_t i = 0; i < kShards; ++i) {
    auto& m = shards_[i].limiters;
    for (auto it = m.begin(); it != m.end(); ++it) items.push_back({it->second->seen, i, it});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.seen < b.seen; });
  const size_t target = maxEntries_ * 9 / 10;
  for (const Item& item : items) {
    if (count_.load(std::memory_order_relaxed) <= target) break;
    shards_[item.shard].limiters.erase(item.it);
    count_.fetch_sub(1, std::memory_order_relaxed);
  }
}

std::shared_ptr<MemoryStore> NewMemoryStore(size_t maxEntries) {
  return std::make_shared<MemoryStore>(maxEntries);
}

int64_t SystemNowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace halyx::ratelimit
