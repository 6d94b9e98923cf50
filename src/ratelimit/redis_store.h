// Token buckets kept in Redis, so that several gateway instances share one budget.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "net/redis.h"
#include "net/redis_cluster.h"
#include "ratelimit/store.h"

namespace halyx::ratelimit {

// The token-bucket script run atomically by the server: KEYS[1] the bucket's hash,
// ARGV rate, burst, now (ms since the epoch; empty: the server's TIME), cost. The stored time
// never moves backwards. Returns 1 when the cost was taken, else 0.
extern const std::string_view kTokenBucketScript;

// Each Allow runs the script by its digest (in full when the server lacks it) within `timeout`.
// When Redis cannot answer, Allow answers `failOpen` marked degraded, logs one warning per outage
// (repeated at most once a minute, each with the degraded decisions since the last) and leaves
// Redis alone for one second after every failure; the first success after a failure logs
// "rate-limit store recovered" with the decisions degraded since the last warning.
class RedisStore final : public Store {
 public:
  RedisStore(net::RedisOptions options, std::string keyPrefix, base::Duration timeout,
             bool failOpen);
  // Against a Redis Cluster: each bucket goes to its key's slot master. Key names are the same as
  // for one server; a bucket is one key, so it always lives on one node without a hash tag.
  RedisStore(net::RedisClusterOptions options, std::string keyPrefix, base::Duration timeout,
             bool failOpen);
  ~RedisStore() override;

  boost::asio::awaitable<AllowResult> Allow(std::string_view key, double rate,
                                            int64_t burst) override;

  // Closes the client; calls made afterwards answer failOpen.
  base::Status Close();

  // Replaces the clock, also the script's (which otherwise asks the server); only before the store
  // is shared.
  void SetClockForTest(Clock now) { now_ = std::move(now); }
  net::RedisClient& client() { return *client_; }  // single-node stores only
  net::RedisClusterClient* cluster() { return cluster_.get(); }
  uint64_t ConnectAttempts() const;
  const std::string& keyPrefix() const { return keyPrefix_; }
  base::Duration timeout() const { return timeout_; }
  bool failOpen() const { return failOpen_; }
  // Decisions made without Redis since construction.
  uint64_t degradedDecisions() const { return degradedTotal_.load(std::memory_order_relaxed); }

 private:
  bool inQuietWindow(int64_t now);
  AllowResult degrade();
  void recordFailure(int64_t now, const base::Error& err);
  void recordSuccess();
  boost::asio::awaitable<base::Result<net::RedisReply>> runScript(bool whole,
                                                                  std::vector<std::string> keys,
                                                                  std::vector<std::string> args,
                                                                  net::RedisClient::Deadline deadline);

  std::unique_ptr<net::RedisClient> client_;         // one server, or
  std::unique_ptr<net::RedisClusterClient> cluster_;  // a cluster
  std::string scriptSHA_;
  std::string keyPrefix_;
  base::Duration timeout_;
  bool failOpen_;
  Clock now_;

  std::mutex mu_;  // guards the four health fields
  int64_t lastFailNs_ = 0;
  int64_t lastWarnNs_ = 0;
  bool degraded_ = false;
  uint64_t degradedSinceWarn_ = 0;
  std::atomic<uint64_t> degradedTotal_{0};
};

// Parses the Redis URL (errors: "rate_limit_store.url: ..."); `tls`, when given, replaces what
// the URL's scheme implies. An empty prefix means "halyx:rl:", a timeout of 0 or less 50 ms.
// Nothing is contacted here: the first Allow is the first contact.
base::Result<std::shared_ptr<RedisStore>> NewRedisStore(std::string_view url,
                                                        std::string_view keyPrefix,
                                                        base::Duration timeout, bool failOpen,
                                                        std::optional<net::RedisTLS> tls);

// The same for a Redis Cluster: `url` is the first seed and gives the credentials and TLS for
// every node; `moreSeeds` are "host:port". A database other than 0 is refused (a cluster has only
// that one).
base::Result<std::shared_ptr<RedisStore>> NewRedisClusterStore(
    std::string_view url, const std::vector<std::string>& moreSeeds, std::string_view keyPrefix,
    base::Duration timeout, bool failOpen, std::optional<net::RedisTLS> tls);

}  // namespace halyx::ratelimit
