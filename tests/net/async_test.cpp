#include "base/async.h"

#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace halyx::base {
namespace {

namespace asio = boost::asio;

TEST(AsyncTest, RunSyncReturnsValuesAndRethrows) {
  EXPECT_EQ(RunSync([]() -> asio::awaitable<int> { co_return 42; }()), 42);
  bool ran = false;
  RunSync([&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  }());
  EXPECT_TRUE(ran);
  EXPECT_THROW(RunSync([]() -> asio::awaitable<int> {
                 throw std::runtime_error("boom");
                 co_return 0;
               }()),
               std::runtime_error);
}

TEST(AsyncTest, RunBlockingRunsOnThePoolAndResumesTheCaller) {
  asio::thread_pool pool(1);
  const auto caller = std::this_thread::get_id();
  std::thread::id worker, resumed;
  int got = RunSync([&]() -> asio::awaitable<int> {
    int v = co_await RunBlocking(pool, [&] {
      worker = std::this_thread::get_id();
      return 7;
    });
    resumed = std::this_thread::get_id();
    co_await RunBlocking(pool, [] {});  // void results work too
    co_return v;
  }());
  EXPECT_EQ(got, 7);
  EXPECT_NE(worker, caller);
  EXPECT_EQ(resumed, caller);
  pool.join();
}

// The caller is cancelled while the blocking function runs: the function ends normally and its
// result reaches the caller (Asio's spawn used to rethrow the cancellation and abort).
TEST(AsyncTest, RunBlockingOutlivesACancellationOfItsCaller) {
  asio::io_context ioc;
  asio::thread_pool pool(2);
  asio::cancellation_signal cancel;
  std::promise<void> emitted;
  std::shared_future<void> was_emitted = emitted.get_future().share();
  std::optional<int> got;
  auto caller = [&]() -> asio::awaitable<int> {
    co_await asio::this_coro::throw_if_cancelled(false);
    // By reference: GCC 12 destroys a non-trivial temporary of a co_await expression twice.
    co_return co_await RunBlocking(pool, [&was_emitted] {
      was_emitted.wait();
      // Let the cancellation reach this coroutine on the pool's other thread.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return 7;
    });
  };
  asio::co_spawn(ioc, caller(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, int v) {
                   if (!e) got = v;
                 }));
  asio::steady_timer at(ioc, std::chrono::milliseconds(20));
  at.async_wait([&](boost::system::error_code) {
    cancel.emit(asio::cancellation_type::terminal);
    emitted.set_value();
  });
  ioc.run();
  pool.join();
  EXPECT_EQ(got, std::optional<int>(7));
}

}  // namespace
}  // namespace halyx::base
