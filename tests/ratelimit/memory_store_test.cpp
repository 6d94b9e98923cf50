#include "ratelimit/memory_store.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/async.h"

namespace halyx::ratelimit {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kStart = 1'765'000'000 * kSecond;

// A clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> t = std::make_shared<std::atomic<int64_t>>(kStart);
  Clock fn() const {
    return [t = t] { return t->load(); };
  }
  void Advance(int64_t ns) { *t += ns; }
};

TEST(MemoryStoreTest, TokenBucketTable) {
  struct Step {
    int64_t advance_ns;
    double rate;
    int64_t burst;
    bool want;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"rate 1 burst 3: three now, then one a second later",
       {{0, 1, 3, true}, {0, 1, 3, true}, {0, 1, 3, true}, {0, 1, 3, false},
        {kSecond, 1, 3, true}, {0, 1, 3, false}}},
      {"refill is continuous: half a token is not enough",
       {{0, 2, 1, true}, {kSecond / 4, 2, 1, false}, {kSecond / 4, 2, 1, true}}},
      {"refill caps at the burst",
       {{0, 10, 2, true}, {0, 10, 2, true}, {100 * kSecond, 10, 2, true}, {0, 10, 2, true},
        {0, 10, 2, false}}},
      {"rate 0 never refills",
       {{0, 0, 2, true}, {0, 0, 2, true}, {0, 0, 2, false}, {3600 * kSecond, 0, 2, false}}},
      {"burst 0 allows nothing", {{0, 5, 0, false}, {kSecond, 5, 0, false}}},
      {"a larger burst keeps the tokens and grows the capacity",
       {{0, 1, 3, true}, {0, 1, 5, true}, {0, 1, 5, true}, {0, 1, 5, false},
        {10 * kSecond, 1, 5, true}, {0, 1, 5, true}, {0, 1, 5, true}, {0, 1, 5, true},
        {0, 1, 5, true}, {0, 1, 5, false}}},
      {"a smaller burst caps the tokens earned",
       {{0, 1, 5, true}, {0, 1, 2, true}, {0, 1, 2, true}, {0, 1, 2, false}}},
      {"a new rate applies from now on",
       {{0, 1, 1, true}, {kSecond / 2, 1, 1, false}, {0, 2, 1, false}, {kSecond / 4, 2, 1, true}}},
      {"a clock that goes back earns nothing",
       {{0, 1, 1, true}, {-10 * kSecond, 1, 1, false}, {kSecond / 2, 1, 1, false},
        {10 * kSecond + kSecond / 2, 1, 1, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    MemoryStore store(MemoryStore::kDefaultMaxEntries, clock.fn());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      clock.Advance(s.advance_ns);
      EXPECT_EQ(store.AllowNow("k", s.rate, s.burst), s.want) << "step " << i;
    }
    EXPECT_EQ(store.Len(), 1u);
  }
}

TEST(MemoryStoreTest, KeysAreIndependentAndAllowIsAnAwaitable) {
  FakeClock clock;
  MemoryStore store(MemoryStore::kDefaultMaxEntries, clock.fn());
  EXPECT_TRUE(base::RunSync(store.Allow("a", 1, 1)).allowed);
  EXPECT_FALSE(base::RunSync(store.Allow("a", 1, 1)).allowed);
  EXPECT_TRUE(base::RunSync(store.Allow(std::string("rule\0b", 6), 1, 1)).allowed);
  EXPECT_TRUE(base::RunSync(store.Allow("rule", 1, 1)).allowed);
  EXPECT_EQ(store.Len(), 3u);
}

TEST(MemoryStoreTest, AtTheBoundNoneFullEvictsTheOneClosestToFull) {
  FakeClock clock;
  MemoryStore store(16384, clock.fn());
  // A rate so slow that no bucket refills during the test; each key seen at its own time, so the
  // first one will be full first. k7 is seen again, so it is further from full.
  for (int i = 0; i < 16384; ++i) {
    clock.Advance(1);
    ASSERT_TRUE(store.AllowNow("k" + std::to_string(i), 1e-9, 2));
  }
  clock.Advance(1);
  ASSERT_TRUE(store.AllowNow("k0", 1e-9, 2));
  ASSERT_EQ(store.Len(), 16384u);
  EXPECT_TRUE(store.AllowNow("new", 1e-9, 1));
  EXPECT_EQ(store.Len(), 16384u);
  EXPECT_EQ(store.EvictedLimiting(), 1u);
  // k1 started over with a full bucket; k0 and the newest key kept theirs.
  EXPECT_TRUE(store.AllowNow("k1", 1e-9, 2));
  EXPECT_TRUE(store.AllowNow("k1", 1e-9, 2));
  EXPECT_FALSE(store.AllowNow("k0", 1e-9, 2));
  EXPECT_EQ(store.EvictedLimiting(), 2u);  // k1 came back at the bound: another one went
  EXPECT_TRUE(store.AllowNow("k16383", 1e-9, 2));
  EXPECT_FALSE(store.AllowNow("k16383", 1e-9, 2));
}

// A throttled caller keeps its empty bucket through a flood of new addresses: the flood's own
// buckets go first, whether they have refilled (no answer changes) or not (counted).
TEST(MemoryStoreTest, AFloodOfNewKeysDoesNotResetAThrottledBucket) {
  struct Case {
    std::string name;
    int64_t step_ns;  // between two flood requests
    uint64_t want_evicted_limiting;
  };
  const std::vector<Case> cases = {
      // 17,000 keys in 17 ms: none refills its one token (1 s) before the bound is reached, so
      // each new key past the bound drops one of them.
      {"flood faster than refill", kSecond / 1'000'000, 17000 + 1 - 16384},
      // 17,000 keys over 34 s: the early ones are full again when the bound is reached.
      {"flood slower than refill", 2 * kSecond / 1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    MemoryStore store(16384, clock.fn());
    // Its own rule refills one token in 100 s.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.AllowNow("throttled", 0.01, 3));
    ASSERT_FALSE(store.AllowNow("throttled", 0.01, 3));
    for (int i = 0; i < 17000; ++i) {
      clock.Advance(c.step_ns);
      ASSERT_TRUE(store.AllowNow("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                                 1, 3));
      ASSERT_LE(store.Len(), 16384u);
    }
    EXPECT_EQ(store.EvictedLimiting(), c.want_evicted_limiting);
    // Still refused: the bucket has earned less than one token since, and was never replaced.
    EXPECT_FALSE(store.AllowNow("throttled", 0.01, 3));
  }
}

TEST(MemoryStoreTest, AtTheBoundFullBucketsGoFirstAndAlone) {
  FakeClock clock;
  MemoryStore store(16384, clock.fn());
  // 100 keys refill within a second, the rest never.
  for (int i = 0; i < 16384; ++i) {
    ASSERT_TRUE(store.AllowNow("k" + std::to_string(i), i < 100 ? 1000.0 : 1e-9, 1));
  }
  clock.Advance(kSecond);
  EXPECT_TRUE(store.AllowNow("new", 1e-9, 1));
  EXPECT_EQ(store.Len(), 16384u - 100 + 1);
  for (int i : {100, 5000, 16383}) EXPECT_FALSE(store.AllowNow("k" + std::to_string(i), 1e-9, 1)) << i;
}

TEST(MemoryStoreTest, NeverExceedsTheBoundUnderConcurrentNewKeys) {
  MemoryStore store(1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 2000; ++i) store.AllowNow(std::to_string(t) + ":" + std::to_string(i), 1e-9, 1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(store.Len(), 1000u);
  EXPECT_GT(store.Len(), 0u);
}

TEST(MemoryStoreTest, ConcurrentCallersNeverOverspendABucket) {
  FakeClock clock;  // frozen: no refill while the threads run
  MemoryStore store(MemoryStore::kDefaultMaxEntries, clock.fn());
  constexpr int kThreads = 8, kCalls = 2000;
  std::atomic<int> shared_ok{0};
  std::vector<int> own_ok(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "own-" + std::to_string(t);
      for (int i = 0; i < kCalls; ++i) {
        if (store.AllowNow(own, 1, kCalls / 2)) ++own_ok[t];
        if (store.AllowNow("shared", 1, 5000)) ++shared_ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared_ok.load(), 5000);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(own_ok[t], kCalls / 2) << t;
  EXPECT_EQ(store.Len(), kThreads + 1u);
}

}  // namespace
}  // namespace halyx::ratelimit
