// The gateway-wide input limit: one token bucket per client address, drawn from the shared
// rate-limit store before a request's body is read.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ratelimit/store.h"

namespace halyx::proxy {

// Immutable once published, except for UseStore, which start-up and reload call before sharing.
class InputLimiter {
 public:
  // Without a store the limiter keeps its own in-memory buckets until UseStore gives it one.
  InputLimiter(double tokensPerSecond, int64_t burst, std::shared_ptr<ratelimit::Store> store);

  // Allowed when the limiter is absent (input limiting disabled), so callers may hold a null
  // pointer and call Allow(limiter, key); otherwise the store's answer for the key.
  static boost::asio::awaitable<ratelimit::AllowResult> Allow(const InputLimiter* limiter,
                                                              std::string_view key);
  boost::asio::awaitable<ratelimit::AllowResult> Allow(std::string_view key) const;

  // Replaces the store; does nothing when the limiter or the store is absent.
  static void UseStore(InputLimiter* limiter, std::shared_ptr<ratelimit::Store> store);
  void UseStore(std::shared_ptr<ratelimit::Store> store);

  double tokensPerSecond() const { return tokensPerSecond_; }
  int64_t burst() const { return burst_; }

 private:
  double tokensPerSecond_;
  int64_t burst_;
  std::shared_ptr<ratelimit::Store> store_;
};

std::shared_ptr<InputLimiter> NewInputLimiter(double tokensPerSecond, int64_t burst,
                                              std::shared_ptr<ratelimit::Store> store);

}  // namespace halyx::proxy
