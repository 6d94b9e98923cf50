/*
 * Queues ended spans in memory and exports them in batches from one coroutine on an I/O loop.
 * OnEnd pushes under the mutex and posts a timer cancel once a full batch waits; run sleeps on
 * that timer, takes up to one batch and awaits exportBatch. The coroutine and the posted handlers
 * share ownership of State, so it can outlive the processor. Shutdown sets stopping through the
 * loop and blocks on a future that run fulfils after draining the queue, so the loop must be
 * running on another thread.
 */
#include "telemetry/batch.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

#include "base/log.h"

// GCC 12 reports a false mismatched new/delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halyx::telemetry {

namespace asio = boost::asio;
namespace log = base::log;

namespace {
// Failures repeat for as long as a collector is away; one line per interval says enough.
constexpr auto kLogInterval = std::chrono::seconds(30);
}  // namespace

struct BatchSpanProcessor::State {
  State(asio::io_context& io, std::shared_ptr<SpanExporter> exp, BatchOptions opts)
      : ioc(io),
        exporter(std::move(exp)),
        options(opts),
        timer(io),
        exportTimer(io),
        done(donePromise.get_future().share()) {}

  asio::io_context& ioc;
  const std::shared_ptr<SpanExporter> exporter;
  const BatchOptions options;

  std::mutex mu;
  std::deque<SpanData> queue;  // guarded by mu
  bool stopping = false;       // guarded by mu
  // True from the posting of a wake-up until run takes its next batch, so a burst of spans posts a
  // single cancel.
  bool kickPosted = false;     // guarded by mu

  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> exported{0};

  // Loop thread only.
  asio::steady_timer timer;
  asio::steady_timer exportTimer;
  asio::cancellation_signal cancel;
  uint64_t exportGen = 0;
  bool abandoned = false;
  std::optional<base::Error> stopErr;  // the last export failure after the stop
  std::chrono::steady_clock::time_point lastLog{};
  uint64_t loggedDrops = 0;

  // Must stay declared before done, which the constructor obtains from it.
  std::promise<void> donePromise;
  std::shared_future<void> done;

  // Logs lost spans (a full queue or a failed export), at most once per interval.
  void report(const base::Error* err) {
    const uint64_t total = dropped.load();
    const auto now = std::chrono::steady_clock::now();
    // Also reached after a successful export, which is how spans refused by a full queue get
    // logged.
    if (total == loggedDrops) return;
    // The zero time point means nothing was logged yet, so the first loss shows at once. Losses
    // inside the interval are carried over: 5 logged, 8 ten seconds later stays silent, 12 after
    // the interval reports 7.
    if (lastLog != std::chrono::steady_clock::time_point{} && now - lastLog < kLogInterval) return;
    lastLog = now;
    const uint64_t since = total - loggedDrops;
    loggedDrops = total;
    if (err != nullptr) {
      log::Warn("span export", {{"exporter", exporter->Name()},
                                {"dropped", since},
                                {"dropped_total", total},
                                {"err", *err}});
    } else {
      log::Warn("span export", {{"exporter", exporter->Name()},
                                {"dropped", since},
                                {"dropped_total", total}});
    }
  }
};

namespace {

using State = BatchSpanProcessor::State;

asio::awaitable<void> exportBatch(std::shared_ptr<State> s, std::vector<SpanData> batch) {
  const uint64_t n = batch.size();
  const uint64_t gen = ++s->exportGen;
  s->exportTimer.expires_after(s->options.exportTimeout);
  s->exportTimer.async_wait([s, gen](const boost::system::error_code& ec) {
    // A completion already queued when the export ended must not cut the next one short.
    if (!ec && gen == s->exportGen) s->cancel.emit(asio::cancellation_type::terminal);
  });
  base::Status st = co_await s->exporter->Export(std::move(batch), s->cancel.slot());
  // Numbers differ between exports: the first runs as 1 and ends at 2, the next runs as 3, so a
  // late timeout handler holding 1 matches neither.
  ++s->exportGen;
  s->exportTimer.cancel();
  if (st) {
    s->exported += n;
    s->report(nullptr);
  } else {
    // The whole batch counts as lost; it is not put back in the queue.
    s->dropped += n;
    s->report(&st.error());
    std::lock_guard lock(s->mu);
    // Only failures after the stop are kept for Shutdown to return, and a later one replaces an
    // earlier one.
    if (s->stopping) s->stopErr = st.error();
  }
}

asio::awaitable<void> run(std::shared_ptr<State> s) {
  for (;;) {
    bool wait = false;
    {
      std::lock_guard lock(s->mu);
      // The size is tested before sleeping because a kick posted during an export finds no timer
      // wait to cancel; without this test a full batch would sit out the whole delay.
      wait = !s->stopping && s->queue.size() < s->options.maxExportBatchSize;
    }
    if (wait) {
      // as_tuple returns the cancellation as a code and does not throw. The code is ignored, since
      // the batch is taken whatever ended the wait.
      s->timer.expires_after(s->options.scheduleDelay);
      // Cancelled early by a full batch or by the stop.
      (void)co_await s->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::vector<SpanData> batch;
    bool last = false;
    {
      std::lock_guard lock(s->mu);
      if (s->abandoned) {
        s->dropped += s->queue.size();
        s->queue.clear();
      }
      const size_t n = std::min(s->queue.size(), s->options.maxExportBatchSize);
      batch.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(s->queue.front()));
        s->queue.pop_front();
      }
      s->kickPosted = false;
      // OnEnd refuses spans once stopping is set, so an empty queue stays empty. With batches of
      // 512, 1300 queued spans leave as 512, 512 and 276, without waits, and last is true on the
      // third.
      last = s->stopping && s->queue.empty();
    }
    if (!batch.empty()) co_await exportBatch(s, std::move(batch));
    if (last) {
      std::lock_guard lock(s->mu);
      if (s->queue.empty() || s->abandoned) break;
    }
  }
  {
    std::lock_guard lock(s->mu);
    s->dropped += s->queue.size();
    s->queue.clear();
  }
  s->donePromise.set_value();
}

}  // namespace

std::shared_ptr<BatchSpanProcessor> BatchSpanProcessor::New(asio::io_context& ioc,
                                                            std::shared_ptr<SpanExporter> exporter,
                                                            BatchOptions options) {
  if (options.maxQueueSize == 0) options.maxQueueSize = 2048;
  if (options.maxExportBatchSize == 0) options.maxExportBatchSize = 512;
  // A batch larger than the queue could never fill, so no kick would come and spans would wait for
  // the delay. A queue of 100 turns a batch size of 512 into 100.
  options.maxExportBatchSize = std::min(options.maxExportBatchSize, options.maxQueueSize);
  auto state = std::make_shared<State>(ioc, std::move(exporter), options);
  asio::co_spawn(ioc, run(state), asio::detached);
  // The constructor is private, which make_shared could not call.
  return std::shared_ptr<BatchSpanProcessor>(new BatchSpanProcessor(std::move(state)));
}

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<State> state) : state_(std::move(state)) {}

BatchSpanProcessor::~BatchSpanProcessor() = default;

void BatchSpanProcessor::OnEnd(SpanData span) {
  State& s = *state_;
  bool kick = false;
  {
    std::lock_guard lock(s.mu);
    // When the queue is full the new span is dropped and the older ones are kept.
    if (s.stopping || s.queue.size() >= s.options.maxQueueSize) {
      ++s.dropped;
      return;
    }
    s.queue.push_back(std::move(span));
    if (s.queue.size() >= s.options.maxExportBatchSize && !s.kickPosted) {
      s.kickPosted = true;
      kick = true;
    }
  }
  // The timer belongs to the loop thread, so the cancel is posted, and only after the mutex is
  // released.
  if (kick) asio::post(s.ioc, [st = state_] { st->timer.cancel(); });
}

base::Status BatchSpanProcessor::Shutdown(std::chrono::steady_clock::time_point deadline) {
  // stopping is set on the loop, so spans that end before the handler runs are still accepted and
  // exported.
  asio::post(state_->ioc, [st = state_] {
    {
      std::lock_guard lock(st->mu);
      st->stopping = true;
    }
    st->timer.cancel();
  });
  const auto& done = state_->done;
  const std::string name = state_->exporter->Name();
  // The loop no longer touches stopErr once done is ready.
  auto result = [&]() -> base::Status {
    if (!state_->stopErr) return base::Ok();
    return std::unexpected(state_->stopErr->Wrap(name + ": %w"));
  };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    done.wait();
    return result();
  }
  if (done.wait_until(deadline) == std::future_status::ready) return result();
  // Out of time: cut the export in flight; what is still queued is dropped.
  asio::post(state_->ioc, [st = state_] {
    // Set before the signal, so that run finds it when the cancelled export returns and clears the
    // queue instead of sending another batch.
    st->abandoned = true;
    st->cancel.emit(asio::cancellation_type::terminal);
  });
  (void)done.wait_for(std::chrono::seconds(1));
  return std::unexpected(base::Error(name + ": export did not finish before the deadline"));
}

uint64_t BatchSpanProcessor::Dropped() const { return state_->dropped.load(); }
uint64_t BatchSpanProcessor::Exported() const { return state_->exported.load(); }

}  // namespace halyx::telemetry
