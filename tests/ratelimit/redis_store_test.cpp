/*
 * Checks a token-bucket rate limiter whose buckets live in Redis hashes, mostly against real Redis
 * processes. Fixture tests share one server; the outage, password and TLS tests start their own,
 * because they stop it or configure it differently. A test builds a store, usually pins its time
 * with a fake clock, asks for decisions, then reads the stored hash, the captured log lines or the
 * store's counters to see who decided. The last group builds stores from configuration and checks
 * which kind comes back, or which error.
 */
#include "ratelimit/redis_store.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/async.h"
#include "base/log.h"
#include "config/config.h"
#include "metrics/metrics.h"
#include "net/redis_server.h"
#include "ratelimit/memory_store.h"
#include "support/log_capture.h"

namespace halyx::ratelimit {
namespace {

using std::chrono::milliseconds;
// Clock values in these tests are nanoseconds, so half a second is kSecond / 2 = 500,000,000. The
// stored "ts" field is in milliseconds; kStart is a whole number of them, so kStart / kMs loses
// nothing.
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1000 * kMs;
constexpr int64_t kStart = 1'765'000'000 * kSecond;

// A clock moved by hand. The time sits behind a shared pointer that fn() copies into the returned
// function, so a later Advance() is seen by a store that already holds that function, and the
// function stays valid after the FakeClock is gone. Copies of a FakeClock share one time.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> t = std::make_shared<std::atomic<int64_t>>(kStart);
  Clock fn() const {
    return [t = t] { return t->load(); };
  }
  // Takes nanoseconds; a negative step sets the clock back.
  void Advance(int64_t ns) { *t += ns; }
};

using halyx::testsupport::LogCapture;

constexpr std::string_view kUnreachable = "rate-limit store unreachable; degrading per fail_open";

// Runs one decision to completion on the calling thread and drops the degraded flag. With a
// fail-open store, true can therefore also mean that Redis was not reached, so it is the refusals
// that prove the bucket was consulted. Tests that need a meaningful true pass failOpen=false.
bool Allow(Store& s, std::string_view key, double rate, int64_t burst) {
  return base::RunSync(s.Allow(key, rate, burst)).allowed;
}

// The default timeout of two seconds is far above the 50 ms that the store falls back to, so a
// slow test machine does not turn a decision into a degraded one. Building a store does not
// contact the server.
std::shared_ptr<RedisStore> MustStore(const std::string& url, const std::string& prefix,
                                      bool failOpen = true, base::Duration timeout = milliseconds(2000),
                                      std::optional<net::RedisTLS> tls = std::nullopt) {
  auto s = NewRedisStore(url, prefix, timeout, failOpen, std::move(tls));
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return *s;
}

// Starts one server for the suite, since a process per test would be slow. Keys outlive the test
// that wrote them, so isolation rests on Prefix(). The admin client is separate from the stores
// under test, so its connection does not count in their ConnectAttempts().
class RedisStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing::RedisServer();
    ASSERT_TRUE(server_->Start());
    admin_ = new net::RedisClient(*net::ParseRedisURL(server_->URL()));
  }
  static void TearDownTestSuite() {
    delete admin_;
    delete server_;
  }
  // Runs a raw command with a two-second deadline. A failure is recorded and an empty reply
  // returned, so the test goes on to its own comparison.
  static net::RedisReply Admin(std::vector<std::string> args) {
    auto r = base::RunSync(admin_->Command(std::move(args), std::chrono::steady_clock::now() + milliseconds(2000)));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : net::RedisReply{};
  }
  // A prefix of the running test's own, so tests never share buckets by accident.
  static std::string Prefix() {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ":";
  }
  static testing::RedisServer* server_;
  static net::RedisClient* admin_;
};
testing::RedisServer* RedisStoreTest::server_ = nullptr;
net::RedisClient* RedisStoreTest::admin_ = nullptr;

TEST_F(RedisStoreTest, ScriptWritesTokensTimestampAndExpiry) {
  struct Case {
    double rate;
    int64_t burst;
    // The expected lifetime is the time to fill an empty bucket, rounded up to whole seconds, plus
    // one second: burst 10 at rate 2 gives 5 + 1 = 6000 ms, and burst 1 at rate 3 gives 1/3
    // rounded up to 1, + 1 = 2000 ms. A rate of zero or below has no fill time and leaves the one
    // second.
    int64_t ttl_ms;
    std::string tokens_after_one;
  };
  const Case cases[] = {
      {2, 10, 6000, "9"},
      {3, 1, 2000, "0"},
      {0, 4, 1000, "3"},
      {-1, 4, 1000, "3"},
      {0.5, 3, 7000, "2"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    FakeClock clock;
    auto store = MustStore(server_->URL(), Prefix());
    store->SetClockForTest(clock.fn());
    // The cases share a prefix, so the number in the key gives each a full bucket of its own.
    const std::string key = "case" + std::to_string(n++);
    ASSERT_TRUE(Allow(*store, key, c.rate, c.burst));
    const std::string full = Prefix() + key;
    EXPECT_EQ(Admin({"HGET", full, "tokens"}).str, c.tokens_after_one);
    EXPECT_EQ(Admin({"HGET", full, "ts"}).str, std::to_string(kStart / kMs));
    // PTTL counts down in real time, whatever the fake clock says, so the check allows for up to
    // half a second between the write and this read.
    int64_t pttl = Admin({"PTTL", full}).integer;
    EXPECT_LE(pttl, c.ttl_ms);
    EXPECT_GT(pttl, c.ttl_ms - 500);
  }
}

TEST_F(RedisStoreTest, TokenArithmetic) {
  struct Step {
    // Time added before the call, not after it.
    int64_t advance_ns;
    bool want;
  };
  struct Case {
    std::string name;
    double rate;
    int64_t burst;
    std::vector<Step> steps;
  };
  // In the first case the bucket is drained, one second earns one token, and then two half seconds
  // earn one between them: the call refused at 0.5 must not lose that half, or the last step would
  // fail. In the second, 60 s at rate 10 would earn 600 tokens, but the cap of 2 lets just two
  // more calls through.
  const std::vector<Case> cases = {
      {"rate 1 burst 3", 1, 3,
       {{0, true}, {0, true}, {0, true}, {0, false}, {kSecond, true}, {0, false},
        {kSecond / 2, false}, {kSecond / 2, true}}},
      {"refill caps at the burst", 10, 2, {{0, true}, {60 * kSecond, true}, {0, true}, {0, false}}},
      {"rate 0: no refill", 0, 2, {{0, true}, {0, true}, {0, false}, {10 * kSecond, false}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto store = MustStore(server_->URL(), Prefix());
    store->SetClockForTest(clock.fn());
    const std::string key = "k" + std::to_string(n++);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      clock.Advance(c.steps[i].advance_ns);
      EXPECT_EQ(Allow(*store, key, c.rate, c.burst), c.steps[i].want) << "step " << i;
    }
  }
}

TEST_F(RedisStoreTest, TwoStoresShareOneBucket) {
  // Both stores read the same frozen clock, so nothing is refilled between calls and the three
  // admissions must come out of one shared burst of 3.
  FakeClock clock;
  auto a = MustStore(server_->URL(), Prefix());
  auto b = MustStore(server_->URL(), Prefix());
  a->SetClockForTest(clock.fn());
  b->SetClockForTest(clock.fn());
  EXPECT_TRUE(Allow(*a, "shared", 1, 3));
  EXPECT_TRUE(Allow(*b, "shared", 1, 3));
  EXPECT_TRUE(Allow(*a, "shared", 1, 3));
  EXPECT_FALSE(Allow(*b, "shared", 1, 3));
  EXPECT_FALSE(Allow(*a, "shared", 1, 3));
  // Another prefix is another bucket.
  auto c = MustStore(server_->URL(), Prefix() + "other:");
  c->SetClockForTest(clock.fn());
  EXPECT_TRUE(Allow(*c, "shared", 1, 3));
}

TEST_F(RedisStoreTest, StoredTimestampAheadOfNowAddsAndTakesNothingExtra) {
  FakeClock ahead, behind;
  ahead.Advance(10 * kSecond);
  auto a = MustStore(server_->URL(), Prefix());
  auto b = MustStore(server_->URL(), Prefix());
  a->SetClockForTest(ahead.fn());
  b->SetClockForTest(behind.fn());
  EXPECT_TRUE(Allow(*a, "skew", 1, 2));   // 1 left, ts 10 s ahead of b
  EXPECT_TRUE(Allow(*b, "skew", 1, 2));   // nothing earned, nothing lost: 0 left
  EXPECT_FALSE(Allow(*b, "skew", 1, 2));
  // The refused call leaves the count at zero: the negative elapsed time of -10 s must not be
  // turned into -10 tokens.
  EXPECT_EQ(Admin({"HGET", Prefix() + "skew", "tokens"}).str, "0");
}

// Callers half a second apart take turns on a drained bucket: none earns the other's lead again
// (the stored time used to follow each caller's clock back and forth).
TEST_F(RedisStoreTest, CallersWithSkewedClocksCannotRefillTheBucket) {
  FakeClock ahead, behind;
  // Half a second at rate 10 is worth 5 tokens, the whole burst. If a call from the clock behind
  // moved the stored time back, the next call from the clock ahead would earn a full bucket again.
  // Both clocks stand still, so the right number of admissions after the drain is zero.
  ahead.Advance(kSecond / 2);
  auto a = MustStore(server_->URL(), Prefix());
  auto b = MustStore(server_->URL(), Prefix());
  a->SetClockForTest(ahead.fn());
  b->SetClockForTest(behind.fn());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Allow(*a, "turns", 10, 5)) << i;
  int admitted = 0;
  for (int i = 0; i < 20; ++i) admitted += Allow(*b, "turns", 10, 5) + Allow(*a, "turns", 10, 5);
  EXPECT_EQ(admitted, 0);
}

// Without a test clock the bucket runs on the server's clock, whatever the callers' clocks say.
TEST_F(RedisStoreTest, TakesTheTimeFromTheServer) {
  // No SetClockForTest here, so real time passes between calls. Rate 0 keeps that time from
  // earning tokens, which makes the fourth call's refusal certain.
  auto a = MustStore(server_->URL(), Prefix());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Allow(*a, "server-time", 0, 3)) << i;
  EXPECT_FALSE(Allow(*a, "server-time", 0, 3));
  auto t = Admin({"TIME"});
  ASSERT_EQ(t.elements.size(), 2u);
  // TIME answers with seconds and the microseconds within that second; both are brought to
  // milliseconds to match "ts". It is asked after the decisions, so "ts" cannot be later.
  const int64_t server_ms = std::stoll(t.elements[0].str) * 1000 + std::stoll(t.elements[1].str) / 1000;
  const int64_t ts = std::stoll(Admin({"HGET", Prefix() + "server-time", "ts"}).str);
  EXPECT_LE(ts, server_ms);
  EXPECT_GT(ts, server_ms - 5000);
}

TEST_F(RedisStoreTest, SendsTheWholeScriptWhenTheServerLacksIt) {
  // Redis names a cached script by the SHA-1 of its text, and here the server computes it. This
  // EVAL caches a different, one-line script, so it does not load the bucket script.
  auto sha = Admin({"EVAL", "return redis.sha1hex(ARGV[1])", "0", std::string(kTokenBucketScript)}).str;
  ASSERT_EQ(sha.size(), 40u);
  Admin({"SCRIPT", "FLUSH"});
  ASSERT_EQ(Admin({"SCRIPT", "EXISTS", sha}).elements.at(0).integer, 0);
  LogCapture logs;
  // Failing closed makes the first admission meaningful: a store that gave up on the missing
  // script would refuse.
  auto store = MustStore(server_->URL(), Prefix(), /*failOpen=*/false);
  EXPECT_TRUE(Allow(*store, "k", 1, 2));
  EXPECT_EQ(Admin({"SCRIPT", "EXISTS", sha}).elements.at(0).integer, 1);
  EXPECT_TRUE(Allow(*store, "k", 1, 2));
  EXPECT_FALSE(Allow(*store, "k", 1, 2));
  EXPECT_TRUE(logs.With("WARN").empty());
}

// Many calls at once from one I/O thread go out on one connection and every one is decided by
// Redis: exactly the burst is admitted.
TEST_F(RedisStoreTest, ConcurrentCallsArePipelinedOnOneConnection) {
  auto store = MustStore(server_->URL(), Prefix(), /*failOpen=*/true, milliseconds(5000));
  boost::asio::io_context ioc;
  constexpr int kCalls = 120;  // within one connection's pipeline
  // Plain integers are enough because the completion handlers run inside ioc.run() on this thread.
  // An assertion that fails in a handler leaves just that handler, and the check of done then
  // shows the shortfall.
  int allowed = 0, degraded = 0, done = 0;
  for (int i = 0; i < kCalls; ++i) {
    // The rate is so low that even five seconds would earn 0.000005 of a token, so of the 120
    // calls exactly 50 can pass and 70 are refused. co_spawn queues the calls; they start in
    // ioc.run().
    boost::asio::co_spawn(ioc, store->Allow("busy", 1e-6, 50),
                          [&](std::exception_ptr e, AllowResult r) {
                            ASSERT_FALSE(e);
                            allowed += r.allowed;
                            degraded += r.degraded;
                            ++done;
                          });
  }
  ioc.run();
  EXPECT_EQ(done, kCalls);
  EXPECT_EQ(degraded, 0);
  EXPECT_EQ(allowed, 50);
  EXPECT_EQ(store->client().ConnectAttempts(), 1u);
  EXPECT_EQ(store->degradedDecisions(), 0u);
}

TEST_F(RedisStoreTest, DefaultsAndNoContactAtConstruction) {
  // An empty prefix and a zero or negative timeout select the defaults. Nothing has to listen at
  // this URL, since the store connects on first use.
  auto store = MustStore("redis://127.0.0.1:1", "", true, base::Duration(0));
  EXPECT_EQ(store->keyPrefix(), "halyx:rl:");
  EXPECT_EQ(store->timeout(), milliseconds(50));
  EXPECT_TRUE(store->failOpen());
  EXPECT_EQ(store->client().ConnectAttempts(), 0u);
  auto custom = MustStore("redis://127.0.0.1:1", "p:", false, milliseconds(-5));
  EXPECT_EQ(custom->keyPrefix(), "p:");
  EXPECT_EQ(custom->timeout(), milliseconds(50));

  auto bad = NewRedisStore("http://127.0.0.1:1", "", milliseconds(0), true, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "rate_limit_store.url: invalid URL scheme \"http\" (want redis or rediss)");
}

TEST(RedisStoreOutageTest, FailsOpenWarnsOnceStaysQuietAndRecovers) {
  testing::RedisServer server;
  ASSERT_TRUE(server.Start());
  FakeClock clock;
  auto store = MustStore(server.URL(), "outage:", true, milliseconds(500));
  store->SetClockForTest(clock.fn());
  LogCapture logs;
  auto attempts = [&] { return store->client().ConnectAttempts(); };

  EXPECT_TRUE(Allow(*store, "k", 1, 1));
  EXPECT_FALSE(Allow(*store, "k", 1, 1));  // Redis really decides while it is up

  server.Stop();
  // The bucket was empty a moment ago and the clock has not moved, so this admission can come just
  // from failing open.
  EXPECT_TRUE(Allow(*store, "k", 1, 1));
  auto warnings = logs.With(kUnreachable);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(" WARN "), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("store=redis fail_open=true degraded_decisions=1 err="),
            std::string::npos)
      << warnings[0];

  // The next contact after the quiet second is refused again.
  clock.Advance(1100 * kMs);
  EXPECT_TRUE(Allow(*store, "k", 1, 1));
  // Later checks compare with this baseline, so connections made while the server was up do not
  // matter.
  const uint64_t after_probe = attempts();

  // Within one second of that failure (or with the clock set back) nothing is attempted.
  for (int64_t step : {int64_t{0}, 300 * kMs, 600 * kMs, -5 * kSecond, 5 * kSecond - 100 * kMs}) {
    clock.Advance(step);
    EXPECT_TRUE(Allow(*store, "k", 1, 1));
  }
  EXPECT_EQ(attempts(), after_probe);
  EXPECT_EQ(logs.With(kUnreachable).size(), 1u);

  // Now 1900 ms past the probe, so one new attempt is due. The minute between warnings has not
  // passed, so it fails without a log line.
  clock.Advance(1100 * kMs);
  EXPECT_TRUE(Allow(*store, "k", 1, 1));
  EXPECT_EQ(attempts(), after_probe + 1);
  EXPECT_EQ(logs.With(kUnreachable).size(), 1u);

  clock.Advance(61 * kSecond);  // still down a minute after the first warning
  EXPECT_TRUE(Allow(*store, "k", 1, 1));
  // The eight are the probe, the five quiet calls, the retry and this call. The decision that
  // caused the first warning was already reported there.
  ASSERT_EQ(logs.With(kUnreachable).size(), 2u);
  // Every decision since the first warning, quiet ones included.
  EXPECT_NE(logs.With(kUnreachable)[1].find("degraded_decisions=8 "), std::string::npos)
      << logs.With(kUnreachable)[1];

  ASSERT_TRUE(server.Restart());
  // The server is back, but the last failure was 500 ms ago, so this call is answered without it
  // and becomes the tenth degraded decision. The recovery line below reports it as 1, since the
  // count restarts with each warning.
  clock.Advance(500 * kMs);  // quiet window: not yet asked
  EXPECT_TRUE(Allow(*store, "k", 1, 1));
  EXPECT_TRUE(logs.With("rate-limit store recovered").empty());
  clock.Advance(600 * kMs);
  EXPECT_TRUE(Allow(*store, "k", 1, 1));  // a fresh bucket on the restarted server
  // Fail-open would admit this call, so the refusal shows that Redis decides again.
  EXPECT_FALSE(Allow(*store, "k", 1, 1));
  auto recovered = logs.With("rate-limit store recovered");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_NE(recovered[0].find(" INFO rate-limit store recovered store=redis degraded_decisions=1"),
            std::string::npos)
      << recovered[0];
  EXPECT_EQ(store->degradedDecisions(), 10u);
  EXPECT_EQ(logs.With(kUnreachable).size(), 2u);
}

// The value of the metrics' count of decisions made without the store.
double storeUnavailableCount() {
  const std::string text = metrics::Default().Scrape();
  // The leading newline ties the match to the start of a line, so comment lines naming the metric
  // are passed over; the trailing space demands the bare name without labels. A metric not yet
  // exported counts as 0.
  const std::string name = "\nhalyx_rate_limit_store_unavailable_total ";
  const size_t at = text.find(name);
  return at == std::string::npos ? 0 : std::stod(text.substr(at + name.size()));
}

TEST(RedisStoreOutageTest, FailClosedRefusesEveryCall) {
  LogCapture logs;
  FakeClock clock;
  auto store = MustStore("redis://127.0.0.1:" + std::to_string(testing::FreePort()), "", false);
  store->SetClockForTest(clock.fn());
  // The metric is shared by the whole process and other tests raise it too, so just the difference
  // is checked.
  const double before = storeUnavailableCount();
  for (int i = 0; i < 3; ++i) {
    const AllowResult r = base::RunSync(store->Allow("k", 100, 100));
    EXPECT_FALSE(r.allowed);
    EXPECT_TRUE(r.degraded);
    // Two seconds outlast the quiet second, so the next call may try the store again, while the
    // three calls together stay within the minute that allows one warning.
    clock.Advance(2 * kSecond);
  }
  EXPECT_EQ(storeUnavailableCount() - before, 3);
  auto warnings = logs.With(kUnreachable);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("fail_open=false"), std::string::npos) << warnings[0];
}

TEST(RedisStoreOutageTest, SlowServerIsCutOffAtTheTimeout) {
  // Listening but never accepting: the connection completes and no reply ever comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which makes the kernel pick a free one; getsockname() below reads it back
  // for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  LogCapture logs;
  auto store = MustStore("redis://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "", false,
                         milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Allow(*store, "k", 1, 1));
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the store really waited for its 100 ms timeout instead of failing
  // at once. It sits slightly below to tolerate timer rounding, and the upper one is loose for
  // busy machines.
  EXPECT_GE(took, milliseconds(90));
  EXPECT_LT(took, milliseconds(1500));
  auto warnings = logs.With(kUnreachable);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("timed out"), std::string::npos) << warnings[0];
  store->Close();
  ::close(fd);
}

TEST(RedisStoreAuthTest, PasswordProtectedServer) {
  testing::RedisServer server;
  ASSERT_TRUE(server.Start({"--requirepass", "pw with space"}));
  // The spaces are percent-encoded in the URL and must be decoded before the password is sent.
  auto good = MustStore(server.URL(":pw%20with%20space"), "", false);
  EXPECT_TRUE(Allow(*good, "k", 1, 1));
  EXPECT_FALSE(Allow(*good, "k", 1, 1));

  LogCapture logs;
  auto anonymous = MustStore(server.URL(), "", false);
  // The server is up and answers, but with an error. The store treats that like an unreachable
  // server: it fails closed and puts the reply's text in the warning.
  EXPECT_FALSE(Allow(*anonymous, "other", 1, 1));
  auto warnings = logs.With(kUnreachable);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("NOAUTH"), std::string::npos) << warnings[0];
}

config::RateLimitStoreConfig RedisConfig(std::string url) {
  config::RateLimitStoreConfig cfg;
  cfg.Type = "redis";
  cfg.URL = std::move(url);
  return cfg;
}

TEST(BuildRateLimitStoreTest, ChoosesTheStore) {
  // An unset type means the in-memory store. It has nothing to shut down, so its close function is
  // empty and callers must test it before calling.
  for (std::string type : {"", "in_memory"}) {
    config::RateLimitStoreConfig cfg;
    cfg.Type = type;
    auto setup = buildRateLimitStore(cfg);
    ASSERT_TRUE(setup.has_value());
    EXPECT_NE(dynamic_cast<MemoryStore*>(setup->store.get()), nullptr);
    EXPECT_FALSE(setup->close);
  }

  auto cfg = RedisConfig("redis://127.0.0.1:1/2");
  cfg.KeyPrefix = "gw1:";
  cfg.OperationTimeout = milliseconds(20);
  auto setup = buildRateLimitStore(cfg);
  ASSERT_TRUE(setup.has_value()) << setup.error().message();
  auto* redis = dynamic_cast<RedisStore*>(setup->store.get());
  ASSERT_NE(redis, nullptr);
  EXPECT_EQ(redis->keyPrefix(), "gw1:");
  EXPECT_EQ(redis->timeout(), milliseconds(20));
  EXPECT_TRUE(redis->failOpen());
  ASSERT_TRUE(setup->close);
  // Closing must succeed even though this store never opened a connection.
  EXPECT_TRUE(setup->close().has_value());

  cfg.FailOpen = false;
  setup = buildRateLimitStore(cfg);
  ASSERT_TRUE(setup.has_value());
  EXPECT_FALSE(dynamic_cast<RedisStore*>(setup->store.get())->failOpen());
}

TEST(BuildRateLimitStoreTest, Errors) {
  auto dir = testing::MakeTempDir("halyx-build");
  // This file exists but holds no certificate, which must be told apart from a file that cannot be
  // opened. Each expected message starts with the configuration key at fault.
  const std::string empty = (dir / "empty.pem").string();
  std::ofstream(empty) << "nothing here\n";
  struct Case {
    std::string url;
    bool tls;
    std::string ca_file;
    std::string message;
  };
  const Case cases[] = {
      {"http://h", false, "", "rate_limit_store.url: invalid URL scheme \"http\" (want redis or rediss)"},
      {"redis://h", true, (dir / "missing.pem").string(),
       "rate_limit_store.tls.ca_file: open " + (dir / "missing.pem").string() +
           ": no such file or directory"},
      {"redis://h", true, empty, "rate_limit_store.tls.ca_file: no certificates parsed"},
  };
  for (const auto& c : cases) {
    auto cfg = RedisConfig(c.url);
    cfg.TLS.Enabled = c.tls;
    cfg.TLS.CAFile = c.ca_file;
    auto setup = buildRateLimitStore(cfg);
    ASSERT_FALSE(setup.has_value()) << c.url;
    EXPECT_EQ(setup.error().message(), c.message);
  }
  std::filesystem::remove_all(dir);
}

TEST(BuildRateLimitStoreTest, TLSOnlyServer) {
  testing::RedisServer server;
  testing::TestCerts certs;
  ASSERT_TRUE(testing::MakeCerts(server.dir(), "IP:127.0.0.1,DNS:localhost", certs));
  ASSERT_TRUE(server.Start(testing::TLSArgs(certs), /*tls_only=*/true));

  // The TLS settings turn a redis:// URL into a TLS connection trusting only the CA file.
  auto cfg = RedisConfig("redis://localhost:" + std::to_string(server.port()));
  // Failing closed makes the first admission below prove that the TLS handshake and the script
  // both worked.
  cfg.FailOpen = false;
  cfg.OperationTimeout = milliseconds(2000);
  cfg.TLS.Enabled = true;
  cfg.TLS.CAFile = certs.ca;
  auto setup = buildRateLimitStore(cfg);
  ASSERT_TRUE(setup.has_value()) << setup.error().message();
  EXPECT_TRUE(Allow(*setup->store, "k", 1, 1));
  EXPECT_FALSE(Allow(*setup->store, "k", 1, 1));

  // Without them, rediss:// trusts the system's roots, which do not know the test CA.
  LogCapture logs;
  cfg.URL = "rediss://localhost:" + std::to_string(server.port());
  // Clears the switch and the CA file together, while FailOpen=false stays from above. The failed
  // handshake shows up at the first decision, not when the store is built, so buildRateLimitStore
  // still succeeds.
  cfg.TLS = {};
  auto untrusted = buildRateLimitStore(cfg);
  ASSERT_TRUE(untrusted.has_value());
  EXPECT_FALSE(Allow(*untrusted->store, "k2", 1, 1));
  auto warnings = logs.With(kUnreachable);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("certificate verify failed"), std::string::npos) << warnings[0];
}

}  // namespace
}  // namespace halyx::ratelimit
