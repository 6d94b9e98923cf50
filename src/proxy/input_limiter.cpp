/*
 * Puts a rate and a burst in front of a bucket store and passes both with each check, so the
 * counting itself is left to the store. The static forms accept a null limiter and pass on to the
 * member forms.
 */
#include "proxy/input_limiter.h"

#include "ratelimit/memory_store.h"

namespace halyx::proxy {

InputLimiter::InputLimiter(double tokensPerSecond, int64_t burst,
                           std::shared_ptr<ratelimit::Store> store)
    : tokensPerSecond_(tokensPerSecond),
      burst_(burst),
      store_(store ? std::move(store) : ratelimit::NewMemoryStore()) {}

boost::asio::awaitable<ratelimit::AllowResult> InputLimiter::Allow(const InputLimiter* limiter,
                                                                   std::string_view key) {
  // Checked before the member call, which would otherwise go through a null pointer.
  if (limiter == nullptr) co_return ratelimit::AllowResult{true, false};
  co_return co_await limiter->Allow(key);
}

boost::asio::awaitable<ratelimit::AllowResult> InputLimiter::Allow(std::string_view key) const {
  co_return co_await store_->Allow(key, tokensPerSecond_, burst_);
}

void InputLimiter::UseStore(InputLimiter* limiter, std::shared_ptr<ratelimit::Store> store) {
  if (limiter != nullptr) limiter->UseStore(std::move(store));
}

void InputLimiter::UseStore(std::shared_ptr<ratelimit::Store> store) {
  // An absent store leaves the present one in place, so Allow can use store_ without a check.
  if (store) store_ = std::move(store);
}

std::shared_ptr<InputLimiter> NewInputLimiter(double tokensPerSecond, int64_t burst,
                                              std::shared_ptr<ratelimit::Store> store) {
  return std::make_shared<InputLimiter>(tokensPerSecond, burst, std::move(store));
}

}  // namespace halyx::proxy
