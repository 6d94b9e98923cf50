#include "ratelimit/memory_store.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/log.h"

namespace halyx::ratelimit {

namespace {

constexpr size_t kShards = 64;
// Candidates may outnumber the buckets by this factor (stale ones wait to be popped) before the
// list is rebuilt from the buckets themselves.
constexpr size_t kCandidateSlack = 4;
constexpr int64_t kEvictionLogEveryNs = 60'000'000'000;
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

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
  // When it will hold its burst again if left alone; taking a token only ever moves this later.
  int64_t FullAt() const {
    const double b = static_cast<double>(burst);
    if (tokens >= b) return last;
    if (limit <= 0) return kNever;
    const double at = std::ceil(static_cast<double>(last) + (b - tokens) / limit * 1e9);
    return at >= static_cast<double>(kNever) ? kNever : static_cast<int64_t>(at);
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
  size_t shard = 0;
  const std::string* key = nullptr;  // the map's own copy, valid while live
  bool live = true;
};

struct alignas(64) MemoryStore::Shard {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Entry>, KeyHash, std::equal_to<>> limiters;
};

// The eviction order: soonest full first, then least recently seen. A candidate's place is a
// lower bound of its entry's (tokens taken since only move it later), so the order is kept
// lazily: a candidate that comes up early is put back at its entry's true place.
struct MemoryStore::Candidate {
  int64_t fullAt;
  int64_t seen;
  std::weak_ptr<Entry> entry;

  bool operator>(const Candidate& o) const {
    return fullAt != o.fullAt ? fullAt > o.fullAt : seen > o.seen;
  }
};

struct MemoryStore::Candidates {
  std::mutex mu;  // taken after shard locks, before entry locks
  std::vector<Candidate> heap;  // a min-heap under std::greater
  bool stale = false;           // an offer was dropped: rebuild before trusting the heap

  void Push(Candidate c) {
    heap.push_back(std::move(c));
    std::push_heap(heap.begin(), heap.end(), std::greater<>{});
  }
  Candidate Pop() {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>{});
    Candidate c = std::move(heap.back());
    heap.pop_back();
    return c;
  }
};

MemoryStore::MemoryStore(size_t maxEntries, Clock now)
    : maxEntries_(maxEntries == 0 ? kDefaultMaxEntries : maxEntries),
      clock_(std::move(now)),
      lastEvictionLog_(std::numeric_limits<int64_t>::min()),
      shards_(std::make_unique<Shard[]>(kShards)),
      candidates_(std::make_unique<Candidates>()) {}

MemoryStore::~MemoryStore() = default;

int64_t MemoryStore::now() const { return clock_ ? clock_() : SystemNowNanos(); }

void MemoryStore::touchLocked(const std::shared_ptr<Entry>& e, int64_t now, double rate,
                              int64_t burst) {
  e->seen = now;
  if (e->rate == rate && e->burst == burst) return;
  {
    std::lock_guard lock(e->mu);
    e->lim.Advance(now);
    e->lim.limit = rate;
    e->lim.burst = burst;
  }
  e->rate = rate;
  e->burst = burst;
  // A higher rate or a smaller burst makes it full sooner than its candidate says.
  offerLocked(e);
}

void MemoryStore::offerLocked(const std::shared_ptr<Entry>& e) {
  int64_t fullAt;
  {
    std::lock_guard lock(e->mu);
    fullAt = e->lim.FullAt();
  }
  Candidates& c = *candidates_;
  std::lock_guard lock(c.mu);
  if (c.heap.size() >= kCandidateSlack * maxEntries_) {
    c.stale = true;
    return;
  }
  c.Push({fullAt, e->seen, e});
}

boost::asio::awaitable<AllowResult> MemoryStore::Allow(std::string_view key, double rate,
                                                       int64_t burst) {
  co_return AllowResult{AllowNow(key, rate, burst), false};
}

bool MemoryStore::AllowNow(std::string_view key, double rate, int64_t burst) {
  const int64_t t = now();
  const size_t shard = KeyHash{}(key) % kShards;
  std::shared_ptr<Entry> e;
  {
    Shard& sh = shards_[shard];
    std::lock_guard lock(sh.mu);
    if (auto it = sh.limiters.find(key); it != sh.limiters.end()) {
      touchLocked(it->second, t, rate, burst);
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
    e->shard = shard;
    e->key = &sh.limiters.emplace(std::string(key), e).first->first;
    offerLocked(e);
    return e;
  };
  {
    Shard& sh = shards_[shard];
    std::lock_guard lock(sh.mu);
    if (auto it = sh.limiters.find(key); it != sh.limiters.end()) {
      touchLocked(it->second, now, rate, burst);
      return it->second;
    }
    // Below the bound, reserve a slot without touching the other shards.
    size_t c = count_.load(std::memory_order_relaxed);
    while (c < maxEntries_) {
      if (count_.compare_exchange_weak(c, c + 1, std::memory_order_relaxed)) return add(sh);
    }
  }
  uint64_t limiting = 0;
  std::shared_ptr<Entry> e;
  {
    // At the bound: eviction may drop a bucket of any shard, so it holds every shard, always in
    // index order.
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(kShards);
    for (size_t i = 0; i < kShards; ++i) locks.emplace_back(shards_[i].mu);
    Shard& sh = shards_[shard];
    if (auto it = sh.limiters.find(key); it != sh.limiters.end()) {
      touchLocked(it->second, now, rate, burst);
      return it->second;
    }
    if (count_.load(std::memory_order_relaxed) >= maxEntries_) limiting = evictLocked(now);
    count_.fetch_add(1, std::memory_order_relaxed);
    e = add(sh);
  }
  if (limiting > 0) {
    const uint64_t total =
        evictedLimiting_.fetch_add(limiting, std::memory_order_relaxed) + limiting;
    int64_t last = lastEvictionLog_.load(std::memory_order_relaxed);
    if ((last == std::numeric_limits<int64_t>::min() || now - last >= kEvictionLogEveryNs) &&
        lastEvictionLog_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
      base::log::Warn("rate-limit buckets evicted while limiting",
                      {{"max_entries", static_cast<int64_t>(maxEntries_)},
                       {"evicted_total", static_cast<int64_t>(total)}});
    }
  }
  return e;
}

uint64_t MemoryStore::evictLocked(int64_t now) {
  Candidates& c = *candidates_;
  std::lock_guard lock(c.mu);
  if (c.stale) {
    c.heap.clear();
    for (size_t i = 0; i < kShards; ++i) {
      for (const auto& [key, e] : shards_[i].limiters) {
        std::lock_guard el(e->mu);
        c.heap.push_back({e->lim.FullAt(), e->seen, e});
      }
    }
    std::make_heap(c.heap.begin(), c.heap.end(), std::greater<>{});
    c.stale = false;
  }
  while (!c.heap.empty()) {
    std::shared_ptr<Entry> e = c.heap.front().entry.lock();
    if (!e || !e->live) {
      c.Pop();
      continue;
    }
    int64_t fullAt;
    {
      std::lock_guard el(e->mu);
      fullAt = e->lim.FullAt();
    }
    const Candidate truth{fullAt, e->seen, e};
    if (truth > c.heap.front()) {
      c.Pop();
      c.Push(truth);
      continue;
    }
    const bool full = fullAt <= now;
    // Every full bucket is gone and there is room: the rest still limit someone.
    if (!full && count_.load(std::memory_order_relaxed) < maxEntries_) return 0;
    c.Pop();
    auto& m = shards_[e->shard].limiters;
    if (auto it = m.find(*e->key); it != m.end() && it->second == e) m.erase(it);
    e->live = false;
    count_.fetch_sub(1, std::memory_order_relaxed);
    if (!full) return 1;  // nothing full was left: the one closest to full makes the room
  }
  return 0;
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
