// The token-bucket store contract that the policy engine's "rate_limit" rules and the gateway's
// input limiter share, and the set-up that picks an implementation at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace halyx::config {
struct RateLimitStoreConfig;
}

namespace halyx::ratelimit {

// A clock returning nanoseconds since the Unix epoch; injectable so tests never wait for refills.
using Clock = std::function<int64_t()>;
int64_t SystemNowNanos();

// One answer of a store. `degraded`: the store could not be asked (unreachable, timed out, or
// resting after a failure), so `allowed` is its configured stand-in, not a bucket's verdict.
struct AllowResult {
  bool allowed = false;
  bool degraded = false;
};

class Store {
 public:
  virtual ~Store() = default;

  // Takes one token from the bucket named by `key`, which refills at `rate` tokens per second up
  // to `burst` tokens and is created full on first use; allowed when a token was available.
  // Safe for concurrent use. `key` must stay valid until the returned awaitable completes.
  virtual boost::asio::awaitable<AllowResult> Allow(std::string_view key, double rate,
                                                    int64_t burst) = 0;
};

// The store serve start-up builds, and what to call when the server stops (empty for none).
struct StoreSetup {
  std::shared_ptr<Store> store;
  std::function<base::Status()> close;
};

// "redis": a RedisStore (with TLS settings when tls.enabled: TLS 1.2 at least, the roots of
// tls.ca_file when set); anything else: a MemoryStore of 16,384 buckets.
// Errors: "rate_limit_store.url: ...", "rate_limit_store.tls.ca_file: ...".
base::Result<StoreSetup> buildRateLimitStore(const config::RateLimitStoreConfig& cfg);

}  // namespace halyx::ratelimit
