// Token buckets held in the process, bounded in number.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "ratelimit/store.h"

namespace halyx::ratelimit {

// Buckets are spread over independently locked shards, and each bucket takes its token under its
// own lock, so requests on different keys never wait on each other. When a new key arrives with
// maxEntries buckets held, buckets that would be full now are forgotten first, then (if still at
// the bound) the least recently seen until at most maxEntries * 9 / 10 remain.
class MemoryStore final : public Store {
 public:
  static constexpr size_t kDefaultMaxEntries = 16384;

  // An empty clock means the system clock.
  explicit MemoryStore(size_t maxEntries = kDefaultMaxEntries, Clock now = {});
  ~MemoryStore() override;

  boost::asio::awaitable<bool> Allow(std::string_view key, double rate, int64_t burst) override;
  // The same decision without a coroutine frame.
  bool AllowNow(std::string_view key, double rate, int64_t burst);

  // Number of buckets held.
  size_t Len() const { return count_.load(std::memory_order_relaxed); }

 private:
  struct Entry;
  struct Shard;

  std::shared_ptr<Entry> insert(std::string_view key, size_t shard, int64_t now, double rate,
                                int64_t burst);
  void evictLocked(int64_t now);
  int64_t now() const;

  size_t maxEntries_;
  Clock clock_;
  std::atomic<size_t> count_{0};
  std::unique_ptr<Shard[]> shards_;
};

std::shared_ptr<MemoryStore> NewMemoryStore(size_t maxEntries = MemoryStore::kDefaultMaxEntries);

}  // namespace halyx::ratelimit
