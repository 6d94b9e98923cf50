#include "auth/key_store.h"

#include <argon2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/async.h"
#include "keyhash/hash.h"

namespace halyx::auth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A hash with the smallest parameters the bounds allow, so tests can afford thousands.
std::string cheapHash(std::string_view plain, std::string_view salt = "saltsalt") {
  std::string key(32, '\0');
  EXPECT_EQ(argon2id_hash_raw(1, 8, 1, plain.data(), plain.size(), salt.data(), salt.size(),
                              key.data(), key.size()),
            ARGON2_OK);
  return fmt::format("argon2id$v=19$m=8,t=1,p=1${}${}", keyhash::EncodeBase64Raw(salt),
                     keyhash::EncodeBase64Raw(key));
}

std::string plainKey(int n) { return fmt::format("halyx_live_{:032x}", n); }

// A settable clock.
struct FakeClock {
  base::Time t = base::Time::FromUnixNanos(1'800'000'000'000'000'000);
  std::function<base::Time()> fn() {
    return [this] { return t; };
  }
  void advance(base::Duration d) { t = t.Add(d); }
};

base::Result<std::string> verify(const KeyStore& s, std::string key) {
  return base::RunSync(s.Verify(std::move(key)));
}

const base::Sentinel* idOf(const base::Result<std::string>& r) {
  return r ? nullptr : r.error().id();
}

TEST(KeyStore, AnswersAndDerivations) {
  FakeClock clock;
  const base::Time exp = clock.t.Add(base::Duration(10s));
  auto store = NewStore({{"a", cheapHash(plainKey(1)), {}, base::Time::Zero()},
                         {"b", cheapHash(plainKey(2)), {"x"}, exp},
                         // Same plain key under a second ID: the first listed wins.
                         {"a2", cheapHash(plainKey(1), "othersalt"), {}, base::Time::Zero()}},
                        base::Duration(60s), {.now = clock.fn()});
  ASSERT_TRUE(store) << store.error().message();
  const KeyStore& s = **store;

  struct Case {
    std::string name;
    std::string key;
    base::Duration advance;
    const base::Sentinel* err;  // null: accepted
    std::string id;
    size_t derivations;  // added by this presentation
  };
  const std::vector<Case> cases = {
      {"empty", "", {}, &ErrKeyMissing, "", 0},
      {"not shaped like a key", "Bearer-ish", {}, &ErrKeyInvalid, "", 0},
      {"upper-case hex", "halyx_live_" + std::string(32, 'A'), {}, &ErrKeyInvalid, "", 0},
      {"first listed of duplicates", plainKey(1), {}, nullptr, "a", 3},
      {"cached acceptance", plainKey(1), {}, nullptr, "a", 0},
      {"wrong key", plainKey(9), {}, &ErrKeyInvalid, "", 3},
      {"wrong key again, cached", plainKey(9), {}, &ErrKeyInvalid, "", 0},
      {"expiring key", plainKey(2), {}, nullptr, "b", 3},
      {"expiry equals now", plainKey(2), base::Duration(10s), nullptr, "b", 0},
      {"cached key expired", plainKey(2), base::Duration(1s), &ErrKeyExpired, "", 0},
      {"expired key derived again", plainKey(2), {}, &ErrKeyExpired, "", 3},
      {"and again", plainKey(2), {}, &ErrKeyExpired, "", 3},
      {"acceptance outlived its lifetime", plainKey(1), base::Duration(61s), nullptr, "a", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.advance(c.advance);
    const size_t before = s.Derivations();
    auto r = verify(s, c.key);
    EXPECT_EQ(idOf(r), c.err) << (r ? *r : r.error().message());
    if (r) {
      EXPECT_EQ(*r, c.id);
    }
    EXPECT_EQ(s.Derivations() - before, c.derivations);
  }
}

TEST(KeyStore, ZeroLifetimeDerivesEveryTime) {
  auto store = NewStore({{"a", cheapHash(plainKey(1)), {}, base::Time::Zero()}}, base::Duration(0));
  ASSERT_TRUE(store);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(verify(**store, plainKey(1)).value_or(""), "a");
  EXPECT_EQ((*store)->Derivations(), 3u);
  EXPECT_EQ((*store)->CacheSize(), 0u);
}

TEST(KeyStore, RealHashFromHashKey) {
  auto plain = keyhash::NewPlainKey();
  ASSERT_TRUE(plain);
  EXPECT_TRUE(LooksLikeAPIKey(*plain));
  auto hash = keyhash::HashKey(*plain);
  ASSERT_TRUE(hash);
  asio::thread_pool pool(1);
  auto store = NewStore({{"k", *hash, {}, base::Time::Zero()}}, base::Duration(60s), {.pool = &pool});
  ASSERT_TRUE(store);
  EXPECT_EQ(verify(**store, *plain).value_or("refused"), "k");
  pool.join();
}

TEST(KeyStore, BadHashesRefuseTheStore) {
  const std::string salt = keyhash::EncodeBase64Raw("saltsalt");
  const std::string key = keyhash::EncodeBase64Raw(std::string(32, 'k'));
  auto with = [&](std::string params) { return "argon2id$v=19$" + params + "$" + salt + "$" + key; };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$argon2id$v=19$m=65536,t=3,p=2$" + salt + "$" + key,
       "key \"k\" hash: expected argon2id$v=19$m=...,t=...,p=...$salt$key"},
      {with("m=65536,t=3,p=256"), "key \"k\" hash: argon2id parallelism too large"},
      {with("m=65536,t=3"), "key \"k\" hash: argon2id params m, t, and p are required"},
      {with("m=4194304,t=3,p=2"), "key \"k\" hash: argon2id memory 4194304 KiB outside 16..262144"},
      {with("m=8,t=3,p=2"), "key \"k\" hash: argon2id memory 8 KiB outside 16..262144"},
      {with("m=65536,t=4000,p=2"), "key \"k\" hash: argon2id passes 4000 outside 1..10"},
      {with("m=65536,t=3,p=200"), "key \"k\" hash: argon2id parallelism 200 outside 1..16"},
      {"argon2id$v=19$m=65536,t=3,p=2$c2FsdA$" + key,
       "key \"k\" hash: argon2id salt of 4 bytes outside 8..64"},
      {"argon2id$v=19$m=65536,t=3,p=2$" + salt + "$" + keyhash::EncodeBase64Raw(std::string(8, 'k')),
       "key \"k\" hash: argon2id key of 8 bytes outside 16..64"},
  };
  for (const auto& [hash, want] : cases) {
    auto store = NewStore({{"k", hash, {}, base::Time::Zero()}}, base::Duration(60s));
    ASSERT_FALSE(store) << hash;
    EXPECT_EQ(store.error().message(), want);
  }
}

TEST(KeyStore, JunkKeysEvictOneRefusalAtATime) {
  auto store = NewStore({{"a", cheapHash(plainKey(1)), {}, base::Time::Zero()}}, base::Duration(60s));
  ASSERT_TRUE(store);
  const KeyStore& s = **store;
  ASSERT_TRUE(verify(s, plainKey(1)));
  for (int i = 2; i <= static_cast<int>(kMaxCacheEntries) + 10; ++i) {
    ASSERT_FALSE(verify(s, plainKey(i)));
  }
  EXPECT_EQ(s.CacheSize(), kMaxCacheEntries);
  // The accepted key is still remembered, the oldest refusals are not.
  const size_t before = s.Derivations();
  EXPECT_EQ(verify(s, plainKey(1)).value_or(""), "a");
  EXPECT_EQ(s.Derivations(), before);
  EXPECT_FALSE(verify(s, plainKey(2)));
  EXPECT_EQ(s.Derivations(), before + 1);
  EXPECT_FALSE(verify(s, plainKey(static_cast<int>(kMaxCacheEntries) + 10)));
  EXPECT_EQ(s.Derivations(), before + 1);
}

// A hash that costs a few tens of milliseconds: long enough for checks to meet while it runs.
std::string slowHash(std::string_view plain) {
  auto h = keyhash::HashKeyWith(plain, 32768, 2, 1);
  EXPECT_TRUE(h);
  return h.value_or("");
}

// Checks run as coroutines on one I/O thread, derivations on a pool; answers in completion order.
struct Checks {
  asio::io_context ioc;
  std::vector<std::pair<std::string, std::string>> done;  // label, answer

  void Start(const KeyStore& s, std::string label, std::string key, std::string client) {
    asio::co_spawn(ioc, [&s, this, label = std::move(label), key = std::move(key),
                         client = std::move(client)]() mutable -> asio::awaitable<void> {
      auto r = co_await s.Verify(std::move(key), std::move(client));
      done.emplace_back(std::move(label), r ? *r : r.error().message());
    }, asio::detached);
  }
  std::string AnswerOf(std::string_view label) const {
    for (const auto& [l, a] : done) {
      if (l == label) return a;
    }
    return "<none>";
  }
  size_t Count(std::string_view answer) const {
    return static_cast<size_t>(std::count_if(done.begin(), done.end(),
                                              [&](const auto& d) { return d.second == answer; }));
  }
};

// Derivations run on the pool: the caller's I/O thread keeps serving its timers meanwhile, and
// checks beyond the running and waiting bound are answered busy, not invalid.
TEST(KeyStore, DerivationsLeaveTheIOThreadFreeAndAreBounded) {
  asio::thread_pool pool(2);
  auto store = NewStore({{"a", slowHash(plainKey(1)), {}, base::Time::Zero()}}, base::Duration(60s),
                        {.pool = &pool, .limits = {.maxParallel = 1, .maxWaiting = 1}});
  ASSERT_TRUE(store);
  Checks c;
  std::atomic<int> ticks{0};
  for (int i = 0; i < 4; ++i) {
    c.Start(**store, fmt::format("{}", i), plainKey(100 + i), fmt::format("10.0.0.{}", i));
  }
  asio::co_spawn(c.ioc, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(c.ioc);
    while (c.done.size() < 4) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
      ++ticks;
    }
  }, asio::detached);
  c.ioc.run();
  EXPECT_EQ(c.AnswerOf("0"), "auth key invalid");
  EXPECT_EQ(c.AnswerOf("1"), "auth key invalid");
  EXPECT_EQ(c.AnswerOf("2"), "auth key check busy");
  EXPECT_EQ(c.AnswerOf("3"), "auth key check busy");
  EXPECT_EQ((*store)->Derivations(), 2u);
  // Two derivations took far longer than a few timer periods.
  EXPECT_GT(ticks.load(), 5);
  pool.join();
}

// Concurrent checks of one presented key, from any addresses, share one derivation; with no
// cache at all, so the sharing is not the cache's doing.
TEST(KeyStore, ConcurrentChecksOfOneKeyShareOneDerivation) {
  asio::thread_pool pool(4);
  auto store = NewStore({{"a", slowHash(plainKey(1)), {}, base::Time::Zero()}}, base::Duration(0),
                        {.pool = &pool, .limits = {.perClientBurst = 1}});
  ASSERT_TRUE(store);
  Checks c;
  constexpr int kChecks = 48;
  for (int i = 0; i < kChecks; ++i) {
    c.Start(**store, fmt::format("{}", i), plainKey(1), fmt::format("10.0.{}.1", i % 3));
  }
  c.ioc.run();
  EXPECT_EQ(c.Count("a"), static_cast<size_t>(kChecks));
  EXPECT_EQ((*store)->Derivations(), 1u);
  pool.join();
}

// A flood of wrong keys from one address spends that address's budget only: its excess is
// busy, and another address's valid key is derived and accepted meanwhile.
TEST(KeyStore, FloodingAddressGetsBusyOthersAreServed) {
  FakeClock clock;
  asio::thread_pool pool(2);
  auto store = NewStore({{"a", slowHash(plainKey(1)), {}, base::Time::Zero()}}, base::Duration(60s),
                        {.pool = &pool,
                         .limits = {.maxParallel = 1, .perClientPerSecond = 1, .perClientBurst = 3},
                         .now = clock.fn()});
  ASSERT_TRUE(store);
  Checks c;
  for (int i = 0; i < 20; ++i) c.Start(**store, "flood", plainKey(100 + i), "10.0.0.66");
  c.Start(**store, "victim", plainKey(1), "10.0.0.7");
  c.ioc.run();
  EXPECT_EQ(c.AnswerOf("victim"), "a");
  EXPECT_EQ(c.Count("auth key invalid"), 3u);
  EXPECT_EQ(c.Count("auth key check busy"), 17u);
  EXPECT_EQ((*store)->Derivations(), 4u);
  pool.join();
}

// Waiting checks are served one address after the other, not in arrival order.
TEST(KeyStore, WaitingChecksAreServedInTurnAcrossAddresses) {
  asio::thread_pool pool(2);
  auto store = NewStore({{"a", slowHash(plainKey(1)), {}, base::Time::Zero()}}, base::Duration(60s),
                        {.pool = &pool, .limits = {.maxParallel = 1, .perClientBurst = 100}});
  ASSERT_TRUE(store);
  Checks c;
  for (int i = 0; i < 8; ++i) {
    c.Start(**store, fmt::format("flood{}", i), plainKey(100 + i), "10.0.0.66");
  }
  c.Start(**store, "victim", plainKey(1), "10.0.0.7");
  c.ioc.run();
  ASSERT_EQ(c.done.size(), 9u);
  // The running round, then the address that has not derived lately, then the flooder's rest.
  EXPECT_EQ(c.done[1], (std::pair<std::string, std::string>{"victim", "a"}));
  for (size_t i = 2; i < c.done.size(); ++i) EXPECT_TRUE(c.done[i].first.starts_with("flood"));
  pool.join();
}

// An address runs one derivation at a time: another address starts at once beside it instead
// of behind the flooder's rounds.
TEST(KeyStore, AnAddressRunsOneDerivationAtATime) {
  asio::thread_pool pool(2);
  auto store = NewStore({{"a", slowHash(plainKey(1)), {}, base::Time::Zero()}}, base::Duration(60s),
                        {.pool = &pool, .limits = {.maxParallel = 2, .perClientBurst = 100}});
  ASSERT_TRUE(store);
  Checks c;
  for (int i = 0; i < 4; ++i) {
    c.Start(**store, fmt::format("flood{}", i), plainKey(100 + i), "10.0.0.66");
  }
  c.Start(**store, "victim", plainKey(1), "10.0.0.7");
  c.ioc.run();
  ASSERT_EQ(c.done.size(), 5u);
  // It ran beside the flooder's first round, not after its second.
  EXPECT_TRUE(c.done[0].first == "victim" || c.done[1].first == "victim");
  EXPECT_EQ(c.AnswerOf("victim"), "a");
  pool.join();
}

// A full queue makes room for an address with nothing waiting by dropping the newest round of
// the address with the most waiting: a few addresses cannot hold the whole queue.
TEST(KeyStore, FullQueueMakesRoomForAnotherAddress) {
  asio::thread_pool pool(1);
  auto store = NewStore({{"a", slowHash(plainKey(1)), {}, base::Time::Zero()}}, base::Duration(60s),
                        {.pool = &pool,
                         .limits = {.maxParallel = 1, .perClientBurst = 100, .maxWaiting = 3}});
  ASSERT_TRUE(store);
  Checks c;
  for (int i = 0; i < 4; ++i) {
    c.Start(**store, fmt::format("flood{}", i), plainKey(100 + i), "10.0.0.66");
  }
  c.Start(**store, "victim", plainKey(1), "10.0.0.7");
  c.ioc.run();
  ASSERT_EQ(c.done.size(), 5u);
  EXPECT_EQ(c.done[0], (std::pair<std::string, std::string>{"flood3", "auth key check busy"}));
  EXPECT_EQ(c.AnswerOf("victim"), "a");
  EXPECT_EQ(c.Count("auth key invalid"), 3u);
  EXPECT_EQ((*store)->Derivations(), 4u);
  pool.join();
}

// A busy answer is no verdict: it is not remembered, and the same key is derived once the
// address has budget again. Cached answers cost no budget.
TEST(KeyStore, BusyIsNotCached) {
  FakeClock clock;
  asio::thread_pool pool(1);
  auto store = NewStore({{"a", cheapHash(plainKey(1)), {}, base::Time::Zero()}}, base::Duration(60s),
                        {.pool = &pool,
                         .limits = {.perClientPerSecond = 1, .perClientBurst = 1},
                         .now = clock.fn()});
  ASSERT_TRUE(store);
  const KeyStore& s = **store;
  auto check = [&](std::string key) { return base::RunSync(s.Verify(std::move(key), "10.0.0.9")); };
  EXPECT_EQ(check(plainKey(1)).value_or(""), "a");
  EXPECT_EQ(idOf(check(plainKey(2))), &ErrKeyCheckBusy);
  EXPECT_EQ(idOf(check(plainKey(2))), &ErrKeyCheckBusy);
  EXPECT_EQ(check(plainKey(1)).value_or(""), "a");  // from the cache
  EXPECT_EQ(s.Derivations(), 1u);
  EXPECT_EQ(s.CacheSize(), 1u);
  clock.advance(base::Duration(1s));
  EXPECT_EQ(idOf(check(plainKey(2))), &ErrKeyInvalid);
  EXPECT_EQ(s.Derivations(), 2u);
  pool.join();
}

// Derivations at once are bounded by count and by the memory their hashes ask for.
TEST(KeyStore, ParallelFitsTheMemoryBound) {
  const std::string mib64 = *keyhash::HashKeyWith(plainKey(1), 65536, 1, 1);
  const std::string mib16 = *keyhash::HashKeyWith(plainKey(2), 16384, 1, 1);
  struct Case {
    std::vector<std::string> hashes;
    KeyCheckLimits limits;
    size_t want;
  };
  const std::vector<Case> cases = {
      {{mib64}, {.maxParallel = 4, .maxMemoryMiB = 512}, 4},
      {{mib64}, {.maxParallel = 4, .maxMemoryMiB = 128}, 2},
      {{mib16, mib64}, {.maxParallel = 8, .maxMemoryMiB = 200}, 3},  // the largest hash counts
      {{mib64}, {.maxParallel = 4, .maxMemoryMiB = 32}, 1},          // one always runs
      {{mib16}, {.maxParallel = 16, .maxMemoryMiB = 0}, 16},         // default 512 MiB: 32 fit
  };
  for (const Case& c : cases) {
    std::vector<KeyConfig> keys;
    for (size_t i = 0; i < c.hashes.size(); ++i) {
      keys.push_back({fmt::format("k{}", i), c.hashes[i], {}, base::Time::Zero()});
    }
    auto store = NewStore(keys, base::Duration(60s), {.limits = c.limits});
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->Parallel(), c.want) << c.limits.maxMemoryMiB;
  }
}

TEST(KeyStore, ScopesOfAKey) {
  auto store = NewStore({{"r", cheapHash(plainKey(1)), {"tools.read", "x"}, base::Time::Zero()},
                         {"none", cheapHash(plainKey(2)), {}, base::Time::Zero()}},
                        base::Duration(60s));
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->ScopesOf("r"), (std::vector<std::string>{"tools.read", "x"}));
  EXPECT_TRUE((*store)->ScopesOf("none").empty());
  EXPECT_TRUE((*store)->ScopesOf("nosuch").empty());
}

}  // namespace
}  // namespace halyx::auth
