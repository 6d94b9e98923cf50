// Token buckets held in the process, bounded in number.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ratelimit/store.h"

namespace halyx::ratelimit {

// Buckets are spread over independently locked shards, and each bucket takes its token under its
// own lock, so requests on different keys never wait on each other. When a new key arrives with
// maxEntries buckets held, buckets that would be full now are forgotten (that changes no answer);
// only when none is full is one bucket still limiting forgotten: the one that will be full
// soonest, so a flood of new keys cannot hand a throttled caller a fresh bucket while the flood's
// own buckets can go instead. Such evictions are counted and logged at most once a minute.
class MemoryStore final : public Store {
 public:
  static constexpr size_t kDefaultMaxEntries = 16384;

  // An empty clock means the system clock.
  explicit MemoryStore(size_t maxEntries = kDefaultMaxEntries, Clock now = {});
  ~MemoryStore() override;

  boost::asio::awaitable<AllowResult> Allow(std::string_view key, double rate,
                                            int64_t burst) override;
  // The same decision without a coroutine frame.
  bool AllowNow(std::string_view key, double rate, int64_t burst);

  // Number of buckets held.
  size_t Len() const { return count_.load(std::memory_order_relaxed); }
  // Buckets forgotten before they had refilled, since the store was built.
  uint64_t EvictedLimiting() const { return evictedLimiting_.load(std::memory_order_relaxed); }

 private:
  struct Entry;
  struct Shard;
  struct Candidate;
  struct Candidates;

  std::shared_ptr<Entry> insert(std::string_view key, size_t shard, int64_t now, double rate,
                                int64_t burst);
  // With the entry's shard locked: new parameters keep the tokens earned so far under the old.
  void touchLocked(const std::shared_ptr<Entry>& e, int64_t now, double rate, int64_t burst);
  // With every shard locked; returns how many buckets still limiting it dropped (0 or 1).
  uint64_t evictLocked(int64_t now);
  // With the entry's shard locked: makes it a candidate at its current time of being full.
  void offerLocked(const std::shared_ptr<Entry>& e);
  int64_t now() const;

  size_t maxEntries_;
  Clock clock_;
  std::atomic<size_t> count_{0};
  std::atomic<uint64_t> evictedLimiting_{0};
  std::atomic<int64_t> lastEvictionLog_;
  std::unique_ptr<Shard[]> shards_;
  std::unique_ptr<Candidates> candidates_;
};

std::shared_ptr<MemoryStore> NewMemoryStore(size_t maxEntries = MemoryStore::kDefaultMaxEntries);

}  // namespace halyx::ratelimit
