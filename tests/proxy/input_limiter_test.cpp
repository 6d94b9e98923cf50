/*
 * Runs the limiter's coroutine to completion through `RunSync` and checks the verdict. A scripted
 * store shows which key, rate and burst reach it, and an in-memory store shows buckets running
 * dry. The remaining cases cover a null limiter, a replaced store and a limiter built without one.
 */
#include "proxy/input_limiter.h"

#include <gtest/gtest.h>

#include "base/async.h"
#include "ratelimit/memory_store.h"

namespace halyx::proxy {
namespace {

// Records what the limiter asks for and answers from a script.
class RecordingStore : public ratelimit::Store {
 public:
  boost::asio::awaitable<ratelimit::AllowResult> Allow(std::string_view key, double rate,
                                                       int64_t burst) override {
    keys.emplace_back(key);
    rates.push_back(rate);
    bursts.push_back(burst);
    co_return ratelimit::AllowResult{answer, false};
  }
  // Read at each call, so a test can change the verdict between two calls on one store.
  bool answer = true;
  std::vector<std::string> keys;
  std::vector<double> rates;
  std::vector<int64_t> bursts;
};

bool Allow(const InputLimiter* l, std::string_view key) {
  return base::RunSync(InputLimiter::Allow(l, key)).allowed;
}

TEST(InputLimiterTest, AbsentLimiterAllowsEverything) {
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(Allow(nullptr, "10.0.0.1"));
  InputLimiter::UseStore(nullptr, std::make_shared<RecordingStore>());  // no effect, no crash
}

TEST(InputLimiterTest, AsksTheStoreWithItsRateAndBurst) {
  auto store = std::make_shared<RecordingStore>();
  auto limiter = NewInputLimiter(2.5, 7, store);
  EXPECT_TRUE(Allow(limiter.get(), "192.0.2.1"));
  store->answer = false;
  EXPECT_FALSE(Allow(limiter.get(), "unknown-client"));
  EXPECT_EQ(store->keys, (std::vector<std::string>{"192.0.2.1", "unknown-client"}));
  EXPECT_EQ(store->rates, (std::vector<double>{2.5, 2.5}));
  EXPECT_EQ(store->bursts, (std::vector<int64_t>{7, 7}));
}

TEST(InputLimiterTest, PerClientBucketsInTheSharedStore) {
  // The rate is too small for a refill to matter during the test, so the burst of 2 decides: two
  // calls for "a" pass, the third is refused, and "b" still has its full bucket.
  auto limiter = NewInputLimiter(1e-9, 2, ratelimit::NewMemoryStore());
  EXPECT_TRUE(Allow(limiter.get(), "a"));
  EXPECT_TRUE(Allow(limiter.get(), "a"));
  EXPECT_FALSE(Allow(limiter.get(), "a"));
  EXPECT_TRUE(Allow(limiter.get(), "b"));
}

TEST(InputLimiterTest, UseStoreReplacesOnlyWithAStore) {
  auto first = std::make_shared<RecordingStore>();
  auto second = std::make_shared<RecordingStore>();
  InputLimiter limiter(1, 1, first);
  // Ignored: the next call still reaches `first`, whose count goes to 1 and stays there after the
  // swap.
  limiter.UseStore(nullptr);
  EXPECT_TRUE(Allow(&limiter, "k"));
  EXPECT_EQ(first->keys.size(), 1u);
  InputLimiter::UseStore(&limiter, second);
  EXPECT_TRUE(Allow(&limiter, "k"));
  EXPECT_EQ(first->keys.size(), 1u);
  EXPECT_EQ(second->keys.size(), 1u);
}

TEST(InputLimiterTest, WithoutAStoreKeepsItsOwnBuckets) {
  // The refused second call rules out a limiter that lets everything through when it has no store.
  InputLimiter limiter(1e-9, 1, nullptr);
  EXPECT_TRUE(Allow(&limiter, "k"));
  EXPECT_FALSE(Allow(&limiter, "k"));
}

}  // namespace
}  // namespace halyx::proxy
