// RunBlocking against cancellation of its caller.
#include "base/async.h"

#include <exception>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace halyx::base {
namespace {

namespace asio = boost::asio;
// The caller is cancelled after the call was queued on the pool but before it began (a busy
// pool; the flush deadline of a sink). The call still runs to its end and the caller gets its
// result; the cancellation must not reach the pool's side, where a cancelled start ends in an
// exception that nothing catches.
TEST(RunBlocking, ACallerCancelledBeforeTheCallStartsStillGetsItsResult) {
  asio::io_context ioc;
  asio::thread_pool pool(1);
  asio::cancellation_signal signal;
  std::promise<void> go;
  std::promise<void> cancelled;
  // Holds the pool's one thread, so the call waits in the queue; then cancels the caller from
  // the pool's thread while the call is still queued behind it.
  asio::post(pool, [&] {
    go.get_future().wait();
    signal.emit(asio::cancellation_type::terminal);
    cancelled.set_value();
  });

  bool ran = false;
  auto caller = [&]() -> asio::awaitable<int> {
    co_return co_await RunBlocking(pool, [&] {
      ran = true;
      return 7;
    });
  };
  int got = 0;
  std::exception_ptr failure;
  asio::co_spawn(ioc, caller(),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, int v) {
                   failure = e;
                   got = v;
                 }));
  ioc.poll();  // the caller now waits for the queued call
  go.set_value();
  cancelled.get_future().wait();
  ioc.restart();
  ioc.run();
  pool.join();

  EXPECT_TRUE(ran);
  EXPECT_FALSE(failure);
  EXPECT_EQ(got, 7);
}

}  // namespace
}  // namespace halyx::base
