#include "base/async.h"

#include <stdexcept>
#include <thread>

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

}  // namespace
}  // namespace halyx::base
