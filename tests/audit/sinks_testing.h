// Shared pieces of the sink tests: an I/O thread to run flush tasks on, and a scriptable sink.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "audit/sinks/pending.h"
#include "audit/sinks/sink.h"

namespace halyx::sinks::testing {

// One io_context run by its own thread, as the gateway's I/O threads are.
class IOThread {
 public:
  IOThread() : work_(ioc_.get_executor()), thread_([this] { ioc_.run(); }) {}
  ~IOThread() {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor Executor() { return ioc_.get_executor(); }
  template <class T>
  T Run(boost::asio::awaitable<T> aw) {
    return boost::asio::co_spawn(ioc_, std::move(aw), boost::asio::use_future).get();
  }
  void Run(boost::asio::awaitable<void> aw) {
    boost::asio::co_spawn(ioc_, std::move(aw), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A sink whose flushes succeed, fail, take a while or hang until cancelled or out of time.
class FakeSink final : public Sink, public DropReporter {
 public:
  enum class Mode { kOk, kFail, kHang };

  explicit FakeSink(std::string name = "fake", int64_t max_lines = 0, int64_t max_bytes = 0)
      : name_(std::move(name)), buffer_(max_lines, max_bytes) {}

  base::Status Close() override {
    closed = true;
    return base::Ok();
  }
  std::string_view Name() const override { return name_; }
  using Sink::Push;
  base::Status Push(const Line& line) override { return buffer_.Push(line); }
  uint64_t DroppedRecords() const override { return buffer_.DroppedRecords(); }

  boost::asio::awaitable<base::Status> Flush(Deadline deadline) override {
    if (!throwsOnCancel) co_await boost::asio::this_coro::throw_if_cancelled(false);
    ++flushes;
    int now = ++inflight;
    for (int seen = maxInflight.load(); now > seen && !maxInflight.compare_exchange_weak(seen, now);) {
    }
    base::Status result = co_await flushLines(deadline);
    --inflight;
    co_return result;
  }

  std::vector<std::string> Delivered() const {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  Buffer& buffer() { return buffer_; }

  std::atomic<Mode> mode{Mode::kOk};
  std::atomic<int> delayMs{0};
  std::atomic<int> flushes{0};
  std::atomic<int> inflight{0};
  std::atomic<int> maxInflight{0};
  std::atomic<bool> closed{false};
  // Keeps Asio's default of throwing at a co_await once cancelled, as a sink written without
  // thought of cancellation does, and ignores its deadline: only a cancellation ends a hang.
  bool throwsOnCancel = false;
  // Runs inside the flush after draining (to push lines "during" a flush).
  std::function<void()> duringFlush;

 private:
  boost::asio::awaitable<base::Status> flushLines(Deadline deadline) {
    Pending p(buffer_, name_);
    if (duringFlush) duringFlush();
    if (p.lines.empty()) co_return base::Ok();
    const Mode m = mode.load();
    if (m == Mode::kHang || delayMs.load() > 0) {
      auto until = m == Mode::kHang ? std::chrono::steady_clock::time_point::max()
                                    : std::chrono::steady_clock::now() +
                                          std::chrono::milliseconds(delayMs.load());
      auto waited =
          co_await WaitUntil(until, throwsOnCancel ? std::chrono::steady_clock::time_point::max()
                                                   : deadline);
      if (!waited) co_return waited;
    }
    if (m == Mode::kFail) co_return base::Fail("fake sink refused");
    std::lock_guard lock(mu_);
    for (auto& l : p.lines) delivered_.push_back(*l);
    p.done = p.lines.size();
    co_return base::Ok();
  }

  std::string name_;
  Buffer buffer_;
  mutable std::mutex mu_;
  std::vector<std::string> delivered_;
};

}  // namespace halyx::sinks::testing
