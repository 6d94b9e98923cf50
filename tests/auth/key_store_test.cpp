#include "auth/key_store.h"

#include <argon2.h>

#include <atomic>
#include <chrono>
#include <string>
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

// Derivations run on the pool: the caller's I/O thread keeps serving its timers meanwhile, and no
// more than the configured number run or wait at once.
TEST(KeyStore, DerivationsLeaveTheIOThreadFreeAndAreBounded) {
  auto hash = keyhash::HashKey(plainKey(1));
  ASSERT_TRUE(hash);
  asio::thread_pool pool(2);
  auto store = NewStore({{"a", *hash, {}, base::Time::Zero()}}, base::Duration(60s),
                        {.pool = &pool, .maxDerivations = 1, .maxWaiting = 1});
  ASSERT_TRUE(store);
  asio::io_context ioc;
  std::atomic<int> ticks{0};
  int done = 0;
  std::vector<std::string> answers(4);
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(ioc, [&, i]() -> asio::awaitable<void> {
      auto r = co_await (*store)->Verify(plainKey(100 + i));
      answers[static_cast<size_t>(i)] = r ? *r : r.error().message();
      ++done;
    }, asio::detached);
  }
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(ioc);
    while (done < 4) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
      ++ticks;
    }
  }, asio::detached);
  ioc.run();
  EXPECT_EQ(answers[0], "auth key invalid");
  EXPECT_EQ(answers[1], "auth key invalid");
  EXPECT_EQ(answers[2], "auth key invalid: too many key checks waiting");
  EXPECT_EQ(answers[3], "auth key invalid: too many key checks waiting");
  EXPECT_EQ((*store)->Derivations(), 2u);
  // Two full derivations took far longer than a few timer periods.
  EXPECT_GT(ticks.load(), 5);
  pool.join();
}

}  // namespace
}  // namespace halyx::auth
