// Batching of ended spans: a bounded queue that request threads push into without waiting, and a
// task on one I/O loop that hands the exporter a batch when enough spans wait or the delay has
// passed. A full queue drops (and counts) new spans, so a collector that is down or slow costs
// the gateway bounded memory and never delays a request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "base/error.h"
#include "telemetry/tracer.h"

namespace boost::asio {
class io_context;
}

namespace halyx::telemetry {

// Sends one batch of spans. Runs on the processor's I/O loop; the slot ends the export early.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual boost::asio::awaitable<base::Status> Export(std::vector<SpanData> spans,
                                                      boost::asio::cancellation_slot cancel) = 0;
  // Names the exporter in log lines.
  virtual std::string Name() const = 0;
};

// The OpenTelemetry SDK's defaults.
struct BatchOptions {
  size_t maxQueueSize = 2048;
  size_t maxExportBatchSize = 512;
  std::chrono::milliseconds scheduleDelay{5000};
  std::chrono::milliseconds exportTimeout{30000};
};

class BatchSpanProcessor : public SpanProcessor {
 public:
  // The export task runs on ioc, which must be run by one thread; it starts with the loop.
  static std::shared_ptr<BatchSpanProcessor> New(boost::asio::io_context& ioc,
                                                 std::shared_ptr<SpanExporter> exporter,
                                                 BatchOptions options = {});
  ~BatchSpanProcessor() override;

  // Any thread; never waits for the network.
  void OnEnd(SpanData span) override;
  // From a thread other than the loop's: exports what is queued, then stops. At the deadline an
  // export in flight is cut short and what is left is dropped.
  // Fails with "<exporter>: <cause>" when an export after the stop failed or was cut short.
  base::Status Shutdown(std::chrono::steady_clock::time_point deadline) override;
  uint64_t Dropped() const override;
  // Spans the collector accepted.
  uint64_t Exported() const;

  struct State;

 private:
  explicit BatchSpanProcessor(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace halyx::telemetry
