/*
 * Decides rate limits by running a token-bucket script in Redis, on one server or a cluster, and
 * answers with a configured default when that fails. Allow first checks the quiet window, then
 * sends the script's digest, falling back to its full text, and turns the reply into a decision.
 * The outcome updates health fields shared by concurrent calls under one mutex, which drive the
 * quiet window and the log lines. The factories at the end turn addresses and TLS settings into
 * client options.
 */
#include "ratelimit/redis_store.h"

#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "base/log.h"
#include "metrics/metrics.h"

namespace halyx::ratelimit {

// A missing hash starts as a full bucket. With rate 10 and burst 20, a bucket holding 3 tokens
// that is read 500 ms later has 3 + 0.5 * 10 = 8, gives one and stores 7. Its expiry is then
// ceil(20 / 10) * 1000 + 1000 = 3000 ms: by that time even an empty bucket would have refilled, so
// losing the key changes no answer. An empty time argument makes tonumber return nil, which
// selects the server's clock.
const std::string_view kTokenBucketScript = R"lua(
local rate = tonumber(ARGV[1])
local burst = tonumber(ARGV[2])
local now = tonumber(ARGV[3])
local cost = tonumber(ARGV[4])
if now == nil then
  -- One clock for every gateway sharing the bucket: the server's.
  local t = redis.call('TIME')
  now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
local state = redis.call('HMGET', KEYS[1], 'tokens', 'ts')
local tokens = tonumber(state[1])
local ts = tonumber(state[2])
if tokens == nil then
  tokens = burst
  ts = now
end
if ts == nil then
  ts = now
end
local elapsed = now - ts
if elapsed < 0 then
  elapsed = 0
end
tokens = math.min(burst, tokens + (elapsed / 1000) * rate)
local allowed = 0
if tokens >= cost then
  tokens = tokens - cost
  allowed = 1
end
-- The stored time never moves backwards, or a caller behind it would earn the difference again.
if now > ts then
  ts = now
end
redis.call('HSET', KEYS[1], 'tokens', tokens, 'ts', ts)
local ttl = 1000
if rate > 0 then
  ttl = math.ceil(burst / rate) * 1000 + 1000
end
redis.call('PEXPIRE', KEYS[1], ttl)
return allowed
)lua";

namespace {

constexpr int64_t kQuietWindowNs = 1'000'000'000;
constexpr int64_t kWarnEveryNs = 60'000'000'000;
constexpr std::string_view kDefaultPrefix = "halyx:rl:";
constexpr base::Duration kDefaultTimeout = std::chrono::milliseconds(50);

// Redis names a cached script by the lower-case hex SHA-1 of its text, so this must hash the very
// bytes that Eval sends. Two digits per byte keep leading zeros: 0x0a becomes "0a", and 20 bytes
// give 40 characters.
std::string SHA1Hex(std::string_view data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string out;
  out.reserve(2 * SHA_DIGEST_LENGTH);
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

// Each constructor sets exactly one of client_ and cluster_, which is why the methods below may
// choose by testing a single pointer.
RedisStore::RedisStore(net::RedisOptions options, std::string keyPrefix, base::Duration timeout,
                       bool failOpen)
    : client_(std::make_unique<net::RedisClient>(std::move(options))),
      scriptSHA_(SHA1Hex(kTokenBucketScript)),
      keyPrefix_(keyPrefix.empty() ? std::string(kDefaultPrefix) : std::move(keyPrefix)),
      timeout_(timeout <= base::Duration::zero() ? kDefaultTimeout : timeout),
      failOpen_(failOpen) {}

RedisStore::RedisStore(net::RedisClusterOptions options, std::string keyPrefix,
                       base::Duration timeout, bool failOpen)
    : cluster_(std::make_unique<net::RedisClusterClient>(std::move(options))),
      scriptSHA_(SHA1Hex(kTokenBucketScript)),
      keyPrefix_(keyPrefix.empty() ? std::string(kDefaultPrefix) : std::move(keyPrefix)),
      timeout_(timeout <= base::Duration::zero() ? kDefaultTimeout : timeout),
      failOpen_(failOpen) {}

RedisStore::~RedisStore() = default;

base::Status RedisStore::Close() {
  if (client_) client_->Close();
  if (cluster_) cluster_->Close();
  return base::Ok();
}

uint64_t RedisStore::ConnectAttempts() const {
  return client_ ? client_->ConnectAttempts() : cluster_->ConnectAttempts();
}

boost::asio::awaitable<base::Result<net::RedisReply>> RedisStore::runScript(
    bool whole, std::vector<std::string> keys, std::vector<std::string> args,
    net::RedisClient::Deadline deadline) {
  if (cluster_ && whole) {
    co_return co_await cluster_->Eval(kTokenBucketScript, std::move(keys), std::move(args), deadline);
  }
  if (cluster_) {
    co_return co_await cluster_->EvalSha(scriptSHA_, std::move(keys), std::move(args), deadline);
  }
  if (whole) {
    co_return co_await client_->Eval(kTokenBucketScript, std::move(keys), std::move(args), deadline);
  }
  co_return co_await client_->EvalSha(scriptSHA_, std::move(keys), std::move(args), deadline);
}

// Zero stands for no failure to wait out. After a failure at 5.0 s, a call at 5.9 s is inside the
// window and one at 6.0 s tries Redis again.
bool RedisStore::inQuietWindow(int64_t now) {
  std::lock_guard lock(mu_);
  // A clock that went backwards counts as inside the window.
  return lastFailNs_ != 0 && now - lastFailNs_ < kQuietWindowNs;
}

// Leaves lastFailNs_ alone: were it moved here, steady traffic inside the quiet window would keep
// extending it and Redis would not be retried.
AllowResult RedisStore::degrade() {
  degradedTotal_.fetch_add(1, std::memory_order_relaxed);
  metrics::Default().RecordStoreUnavailable();
  {
    std::lock_guard lock(mu_);
    ++degradedSinceWarn_;
  }
  return AllowResult{failOpen_, true};
}

void RedisStore::recordFailure(int64_t now, const base::Error& err) {
  bool due;
  uint64_t count = 0;
  {
    std::lock_guard lock(mu_);
    lastFailNs_ = now;
    // The first failure of an outage warns at once, later ones when 60 s have passed: after a
    // warning at 0 s, a failure at 30 s is silent and one at 61 s warns.
    due = !degraded_ || now - lastWarnNs_ >= kWarnEveryNs;
    if (due) {
      lastWarnNs_ = now;
      count = std::exchange(degradedSinceWarn_, 0);
    }
    degraded_ = true;
  }
  // Logged after the lock is released, so that other calls don't wait on the logger.
  if (due) {
    base::log::Warn("rate-limit store unreachable; degrading per fail_open",
                    {{"store", "redis"},
                     {"fail_open", failOpen_},
                     {"degraded_decisions", static_cast<long long>(count)},
                     {"err", err}});
  }
}

void RedisStore::recordSuccess() {
  bool was;
  uint64_t count = 0;
  {
    std::lock_guard lock(mu_);
    was = degraded_;
    degraded_ = false;
    lastFailNs_ = 0;
    if (was) count = std::exchange(degradedSinceWarn_, 0);
  }
  if (was) {
    base::log::Info("rate-limit store recovered",
                    {{"store", "redis"}, {"degraded_decisions", static_cast<long long>(count)}});
  }
}

boost::asio::awaitable<AllowResult> RedisStore::Allow(std::string_view key, double rate,
                                                      int64_t burst) {
  const int64_t now = now_ ? now_() : SystemNowNanos();
  if (inQuietWindow(now)) co_return degrade();

  // One deadline covers both attempts, so a retry with the full script gets what the first left
  // over. It runs on the steady clock, which a changed wall clock doesn't disturb.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::vector<std::string> keys{keyPrefix_ + std::string(key)};
  // The script takes the time from the server unless a test set the clock.
  std::vector<std::string> args{fmt::format("{}", rate), std::to_string(burst),
                                now_ ? std::to_string(now / 1'000'000) : std::string(), "1"};
  auto reply = co_await runScript(false, keys, args, deadline);
  // EVAL also caches the script on the server it reaches, so later digests are found there until
  // that cache is lost.
  if (reply && reply->IsError() && reply->str.starts_with("NOSCRIPT")) {
    reply = co_await runScript(true, std::move(keys), std::move(args), deadline);
  }

  base::Error err;
  if (!reply) {
    err = reply.error();
  } else if (reply->IsError()) {
    err = base::Errorf("redis: {}", reply->str);
  } else if (reply->type != net::RedisReply::Type::kInteger) {
    err = base::Error("redis: the rate-limit script answered with a non-integer reply");
  } else {
    // A refusal is an answer too: 0 from the script still shows that Redis works, and isn't marked
    // degraded.
    recordSuccess();
    co_return AllowResult{reply->integer == 1, false};
  }
  // Counted before the warning, so that it includes the decision that triggered it.
  const AllowResult out = degrade();
  recordFailure(now, err);
  co_return out;
}

base::Result<std::shared_ptr<RedisStore>> NewRedisStore(std::string_view url,
                                                        std::string_view keyPrefix,
                                                        base::Duration timeout, bool failOpen,
                                                        std::optional<net::RedisTLS> tls) {
  auto options = net::ParseRedisURL(url);
  if (!options) return base::Fail(base::Wrap(options.error(), "rate_limit_store.url: %w"));
  if (tls) options->tls = std::move(tls);
  return std::make_shared<RedisStore>(std::move(*options), std::string(keyPrefix), timeout,
                                      failOpen);
}

base::Result<std::shared_ptr<RedisStore>> NewRedisClusterStore(
    std::string_view url, const std::vector<std::string>& moreSeeds, std::string_view keyPrefix,
    base::Duration timeout, bool failOpen, std::optional<net::RedisTLS> tls) {
  auto options = net::ParseRedisURL(url);
  if (!options) return base::Fail(base::Wrap(options.error(), "rate_limit_store.url: %w"));
  if (options->database != 0) {
    return base::Fail("rate_limit_store.url: a Redis Cluster has only database 0");
  }
  if (tls) options->tls = std::move(tls);
  net::RedisClusterOptions cluster;
  cluster.node = std::move(*options);
  for (size_t i = 0; i < moreSeeds.size(); ++i) {
    auto seed = net::ParseRedisHostPort(moreSeeds[i]);
    if (!seed) {
      // fmt replaces only the braces and leaves %w for Wrap; a bad second entry is reported under
      // rate_limit_store.cluster_nodes[1].
      return base::Fail(
          base::Wrap(seed.error(), fmt::format("rate_limit_store.cluster_nodes[{}]: %w", i)));
    }
    cluster.more_seeds.push_back(std::move(*seed));
  }
  return std::make_shared<RedisStore>(std::move(cluster), std::string(keyPrefix), timeout,
                                      failOpen);
}

}  // namespace halyx::ratelimit
