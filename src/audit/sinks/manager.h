// The sink manager: the audit writer's one sink. It offers every line to each configured remote
// sink's buffer and flushes each sink on its own interval from a task on the I/O contexts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "audit/logger.h"
#include "audit/sinks/sink.h"
#include "base/error.h"
#include "config/config.h"
#include "metrics/metrics.h"

namespace halyx::sinks {

// A sink as the factory built it, with the interval its task flushes it on.
struct BuiltSink {
  std::shared_ptr<Sink> sink;
  std::chrono::nanoseconds interval{0};
};

using SinkFactory =
    std::function<base::Result<BuiltSink>(const config::AuditSink& entry, const Deps& deps)>;

// Builds the sink an entry's type names ("webhook", "kafka", "s3", "gcs"); any other type fails
// with "unknown audit sink type %q". May block (credential discovery): call it off I/O threads.
base::Result<BuiltSink> defaultSinkFactory(const config::AuditSink& entry, const Deps& deps);

struct ManagerOptions {
  // Where the flush tasks run, one sink after another in turn. Each must be run by one thread.
  std::vector<boost::asio::any_io_executor> executors;
  boost::asio::thread_pool* blocking = nullptr;
  net::HttpClient* http = nullptr;
  SinkFactory factory;  // empty: defaultSinkFactory
};

// Thread-safe. Push never waits; Flush and Close are coroutines that may run on any executor.
class Manager : public audit::Sink {
 public:
  struct State;
  explicit Manager(std::shared_ptr<State> state);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Copies the line into every sink's buffer; a full buffer is logged and counted, and the next
  // sink is still offered the line.
  void Push(std::string_view line) override;
  // Flushes every sink at once, each on its own task and each bounded by `deadline`, so one
  // hanging endpoint cannot cost the others their lines. A flush of a sink waits for the one its
  // task may be running, so one sink's batches never overtake each other.
  boost::asio::awaitable<void> Flush(Deadline deadline);
  // Stops the flush tasks (a flush in progress is cancelled at `deadline`), then closes every
  // sink. Does not flush first. Idempotent.
  boost::asio::awaitable<void> Close(Deadline deadline);
  // Lines the sinks have dropped since they were built.
  uint64_t DroppedRecords() const;
  // Each sink's counts, in the order of the entries.
  std::vector<metrics::SinkStats> Stats() const;
  size_t size() const;

 private:
  std::shared_ptr<State> state_;
};

// Builds every sink, in order, then starts their flush tasks. The first failing entry ends it:
// the sinks already built are closed and its error is returned. An empty list gives a manager
// that discards pushes. May block like the factory.
base::Result<std::shared_ptr<Manager>> NewManager(const std::vector<config::AuditSink>& entries,
                                                  ManagerOptions options);

// The final flush of a manager that no longer receives lines, then its close, both within
// `grace`.
boost::asio::awaitable<void> FlushAndClose(std::shared_ptr<Manager> manager,
                                           std::chrono::nanoseconds grace);

// Dropped records over the whole life of the process: the managers in service plus every one
// that a reload retired, so a reload never hides lost lines.
class DropLedger {
 public:
  void Track(std::shared_ptr<const Manager> manager);
  // Moves the manager's final count into the retired total (call after its close).
  void Retire(const std::shared_ptr<const Manager>& manager);
  uint64_t Total() const;
  // Per-sink counts of the manager tracked last (the one in service).
  std::vector<metrics::SinkStats> Stats() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const Manager>> live_;
  uint64_t retired_ = 0;
};

}  // namespace halyx::sinks
