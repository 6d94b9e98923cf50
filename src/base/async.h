// Coroutine helpers on Boost.Asio. Header-only on purpose: only files that run coroutines include
// it, so the rest of the base library stays free of Asio's heavy headers.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halyx::base {

// Runs an awaitable to completion on a private io_context and returns its value; an exception
// thrown by the awaitable is rethrown here. For offline commands and tests, never for code that
// already runs on an I/O thread.
template <class T>
T RunSync(boost::asio::awaitable<T> aw) {
  boost::asio::io_context ioc;
  std::exception_ptr failure;
  std::optional<T> out;
  boost::asio::co_spawn(ioc, std::move(aw), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void RunSync(boost::asio::awaitable<void> aw) {
  boost::asio::io_context ioc;
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, std::move(aw), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
}

namespace internal {

// The blocking call as a coroutine on the pool (a named function: the call lives in the
// coroutine's own frame, not in a closure that must outlive it). Asio's spawn rethrows, and so
// ends the process, when a cancellation lands between the end of a coroutine that returns a
// value and the hand-over of that value; nothing here can be cancelled, so cancellations are
// not thrown.
template <class R, class F>
boost::asio::awaitable<R> CallOnPool(F fn) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_return fn();
}

}  // namespace internal

// Runs a blocking function on the pool and resumes the calling coroutine on its own executor
// with the function's result, so an I/O thread never waits: `co_await RunBlocking(pool, fn)`.
// The function always runs to its end: a cancellation of the caller does not interrupt it.
// The caller's cancellation slot is not passed on: spawn would forward a cancellation to the
// pool as a posted call into the caller's slot, which may run after the caller and its slot are
// gone.
template <class F>
auto RunBlocking(boost::asio::thread_pool& pool, F fn)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  co_return co_await boost::asio::co_spawn(
      pool, internal::CallOnPool<R>(std::move(fn)),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                          boost::asio::use_awaitable));
}

}  // namespace halyx::base
