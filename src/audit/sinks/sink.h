// The remote audit sinks and the buffer each of them keeps between flushes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/error.h"

namespace halyx::net {
class HttpClient;
}

namespace halyx::sinks {

inline const base::Sentinel ErrBufferFull{"audit sink buffer full"};

using Deadline = std::chrono::steady_clock::time_point;

// One audit line, shared by the buffers of every sink: the writer's lock is held while it is
// pushed, so it is copied once however many sinks there are.
using Line = std::shared_ptr<const std::string>;

// One remote sink. Push runs under the audit writer's lock and only keeps the line; Flush sends
// what is buffered and runs on an I/O context (blocking work goes to the blocking pool); Close
// runs once, after the last flush.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Status Close() = 0;
  virtual boost::asio::awaitable<base::Status> Flush(Deadline deadline) = 0;
  virtual std::string_view Name() const = 0;
  virtual base::Status Push(const Line& line) = 0;
  // A copy of the text, for callers that hold no shared line.
  base::Status Push(std::string_view text) { return Push(std::make_shared<const std::string>(text)); }
};

// Implemented by every sink that can lose lines.
class DropReporter {
 public:
  virtual ~DropReporter() = default;
  virtual uint64_t DroppedRecords() const = 0;
  virtual uint64_t DeliveredRecords() const { return 0; }
  virtual uint64_t BufferedLines() const { return 0; }
};

// What a sink needs from its surroundings.
struct Deps {
  boost::asio::any_io_executor io;             // where its flushes run
  boost::asio::thread_pool* blocking = nullptr;  // blocking client calls
  net::HttpClient* http = nullptr;             // the shared outbound client
};

// The bounded line buffer of one sink. maxLines/maxBytes of 0 or less mean no limit.
class Buffer {
 public:
  Buffer(int64_t max_lines, int64_t max_bytes) : maxLines_(max_lines), maxBytes_(max_bytes) {}

  // Keeps the line, or counts it dropped and returns ErrBufferFull.
  base::Status Push(const Line& line);
  base::Status Push(std::string_view text) { return Push(std::make_shared<const std::string>(text)); }
  // Takes every buffered line, oldest first.
  std::vector<Line> DrainLines();
  // Puts drained lines back in front of any that arrived meanwhile (they are older), so order
  // is kept; returns how many did not fit (counted and logged as dropped).
  size_t Requeue(std::string_view sink_name, std::vector<Line> lines);
  uint64_t DroppedRecords() const { return dropped_.load(std::memory_order_relaxed); }
  // Counts lines lost outside the buffer (refused permanently by the endpoint).
  void AddDropped(uint64_t n) { dropped_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t DeliveredRecords() const { return delivered_.load(std::memory_order_relaxed); }
  void AddDelivered(uint64_t n) { delivered_.fetch_add(n, std::memory_order_relaxed); }
  // Read without the lock, for metrics.
  uint64_t BufferedLines() const { return buffered_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
  int64_t bytes_ = 0;
  int64_t maxLines_;
  int64_t maxBytes_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> buffered_{0};  // lines_.size(), kept in step under mu_
};

}  // namespace halyx::sinks
