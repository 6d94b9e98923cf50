#include "audit/sinks/manager.h"

#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audit/sinks/kafka.h"
#include "audit/sinks/object.h"
#include "audit/sinks/webhook.h"
#include "base/async.h"
#include "base/log.h"
#include "base/quote.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // false positive on coroutine frames

namespace halyx::sinks {

namespace asio = boost::asio;
namespace log = base::log;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// One sink and the state of its flushes. The fields after `ex` are touched only on `ex`, which is
// run by one thread, so they need no lock.
struct Slot {
  std::shared_ptr<Sink> sink;
  DropReporter* drops = nullptr;
  std::chrono::nanoseconds interval{0};
  std::string type;  // the entry's type, for metrics
  std::atomic<uint64_t> flush_failures{0};
  // Push runs under the writer's lock, so these need no lock of their own. A full buffer would
  // otherwise log once per request: at most one line a second, with the count since the last.
  Clock::time_point last_push_log{};
  uint64_t unlogged_push_errors = 0;
  asio::any_io_executor ex;

  bool busy = false;                             // a flush holds the sink
  std::deque<asio::steady_timer*> waiters;       // flushes queued behind it
  std::shared_ptr<asio::cancellation_signal> current;  // cancels the flush in progress
  std::unique_ptr<asio::steady_timer> ticker;
  bool task_running = false;
  bool stopping = false;
  bool closed = false;
  asio::steady_timer* idle_waiter = nullptr;  // Close, waiting for the task and the flush to end

  void WakeIdleWaiter() {
    if (idle_waiter != nullptr) idle_waiter->cancel();
  }
};

// Counts outstanding coroutines on other executors and wakes one waiter on its own executor.
class Join : public std::enable_shared_from_this<Join> {
 public:
  Join(asio::any_io_executor ex, size_t n) : timer_(ex, Clock::time_point::max()), left_(n) {}

  void One() {
    if (left_.fetch_sub(1) != 1) return;
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }
  asio::awaitable<void> Wait() {
    while (left_.load() != 0) {
      (void)co_await timer_.async_wait(kAsTuple);
    }
  }

 private:
  asio::steady_timer timer_;
  std::atomic<size_t> left_;
};

}  // namespace

struct Manager::State {
  std::vector<std::unique_ptr<Slot>> slots;
  asio::thread_pool* blocking = nullptr;
  std::atomic<bool> closed{false};
};

namespace {

using StatePtr = std::shared_ptr<Manager::State>;

// Runs one flush of the slot's sink on the slot's executor, after any flush already holding it.
// The flush is cancelled at its deadline (or by Close), whatever the sink does with the deadline.
asio::awaitable<base::Status> flushSlot(StatePtr keep, Slot* s, Deadline deadline) {
  while (s->busy) {
    if (Clock::now() >= deadline) {
      co_return base::Fail("audit sink flush: deadline passed while an earlier flush ran");
    }
    asio::steady_timer turn(s->ex, deadline);
    s->waiters.push_back(&turn);
    (void)co_await turn.async_wait(kAsTuple);
    std::erase(s->waiters, &turn);
  }
  if (s->closed) co_return base::Fail("audit sink flush: sink closed");
  s->busy = true;
  auto cancel = std::make_shared<asio::cancellation_signal>();
  s->current = cancel;
  asio::steady_timer limit(s->ex, deadline);
  limit.async_wait([cancel](boost::system::error_code ec) {
    if (!ec) cancel->emit(asio::cancellation_type::terminal);
  });

  base::Status result;
  try {
    auto work = s->sink->Flush(deadline);
    auto token = asio::bind_cancellation_slot(cancel->slot(), asio::use_awaitable);
    auto run = asio::co_spawn(s->ex, std::move(work), token);
    result = co_await std::move(run);
  } catch (const std::exception& e) {
    result = base::Fail("audit sink flush: {}", e.what());
  }
  limit.cancel();
  s->current.reset();
  s->busy = false;
  if (!s->waiters.empty()) s->waiters.front()->cancel();
  s->WakeIdleWaiter();
  (void)keep;
  co_return result;
}

asio::awaitable<void> flushAndLog(StatePtr keep, Slot* s, Deadline deadline) {
  auto st = co_await flushSlot(keep, s, deadline);
  if (!st) {
    s->flush_failures.fetch_add(1, std::memory_order_relaxed);
    log::Error("audit sink flush", {{"sink", s->sink->Name()}, {"err", st.error()}});
  }
}

// The flush task: one flush per interval. Ticks that fall due during a long flush collapse into
// one immediate flush.
asio::awaitable<void> flushTask(StatePtr keep, Slot* s) {
  auto next = Clock::now() + s->interval;
  while (!s->stopping) {
    s->ticker->expires_at(next);
    (void)co_await s->ticker->async_wait(kAsTuple);
    if (s->stopping) break;
    if (Clock::now() < next) continue;  // woken early: a stale cancel
    co_await flushAndLog(keep, s, Clock::now() + s->interval);
    next += s->interval;
    if (auto now = Clock::now(); next < now) next = now;
  }
  s->task_running = false;
  s->WakeIdleWaiter();
}

// Stops the slot's task and waits for it and any flush in progress to end; a flush still running
// at `deadline` is cancelled.
asio::awaitable<void> stopSlot(StatePtr keep, Slot* s, Deadline deadline) {
  s->stopping = true;
  if (s->ticker) s->ticker->cancel();
  bool cancelled = false;
  while (s->task_running || s->busy) {
    asio::steady_timer wait(s->ex, cancelled ? Clock::time_point::max() : deadline);
    s->idle_waiter = &wait;
    auto [ec] = co_await wait.async_wait(kAsTuple);
    s->idle_waiter = nullptr;
    if (!ec && !cancelled) {
      cancelled = true;
      if (s->current) s->current->emit(asio::cancellation_type::terminal);
    }
  }
  s->closed = true;
  // Flushes still queued see the sink closed.
  for (auto* w : s->waiters) w->cancel();
  (void)keep;
}

}  // namespace

Manager::Manager(std::shared_ptr<State> state) : state_(std::move(state)) {}

Manager::~Manager() {
  if (state_->closed.load()) return;
  // Never closed: stop the tasks so the state they hold goes once they end.
  for (auto& slot : state_->slots) {
    Slot* s = slot.get();
    asio::post(s->ex, [keep = state_, s] {
      s->stopping = true;
      if (s->ticker) s->ticker->cancel();
    });
  }
}

void Manager::Push(std::string_view line) {
  if (state_->slots.empty()) return;
  const Line shared = std::make_shared<const std::string>(line);
  for (auto& s : state_->slots) {
    if (auto st = s->sink->Push(shared); !st) {
      ++s->unlogged_push_errors;
      const auto now = Clock::now();
      if (now - s->last_push_log < std::chrono::seconds(1)) continue;
      log::Error("audit sink push", {{"sink", s->sink->Name()},
                                     {"err", st.error()},
                                     {"records", s->unlogged_push_errors}});
      s->last_push_log = now;
      s->unlogged_push_errors = 0;
    }
  }
}

asio::awaitable<void> Manager::Flush(Deadline deadline) {
  if (state_->slots.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto join = std::make_shared<Join>(ex, state_->slots.size());
  for (auto& slot : state_->slots) {
    auto work = flushAndLog(state_, slot.get(), deadline);
    asio::co_spawn(slot->ex, std::move(work), [join](std::exception_ptr) { join->One(); });
  }
  co_await join->Wait();
}

asio::awaitable<void> Manager::Close(Deadline deadline) {
  if (state_->closed.exchange(true)) co_return;
  if (state_->slots.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto join = std::make_shared<Join>(ex, state_->slots.size());
  for (auto& slot : state_->slots) {
    auto work = stopSlot(state_, slot.get(), deadline);
    asio::co_spawn(slot->ex, std::move(work), [join](std::exception_ptr) { join->One(); });
  }
  co_await join->Wait();
  State* state = state_.get();  // kept alive by this coroutine's manager
  auto close_all = [state] {
    for (auto& s : state->slots) {
      if (auto st = s->sink->Close(); !st) {
        log::Error("audit sink close", {{"sink", s->sink->Name()}, {"err", st.error()}});
      }
    }
  };
  // A sink's close may block (a producer handing over its queue).
  if (state_->blocking != nullptr) {
    co_await base::RunBlocking(*state_->blocking, std::move(close_all));
  } else {
    close_all();
  }
}

uint64_t Manager::DroppedRecords() const {
  uint64_t n = 0;
  for (const auto& s : state_->slots) {
    if (s->drops != nullptr) n += s->drops->DroppedRecords();
  }
  return n;
}

std::vector<metrics::SinkStats> Manager::Stats() const {
  std::vector<metrics::SinkStats> out;
  out.reserve(state_->slots.size());
  for (size_t i = 0; i < state_->slots.size(); ++i) {
    const Slot& s = *state_->slots[i];
    metrics::SinkStats st{s.type, i, 0, 0, 0, s.flush_failures.load(std::memory_order_relaxed)};
    if (s.drops != nullptr) {
      st.buffered = s.drops->BufferedLines();
      st.delivered = s.drops->DeliveredRecords();
      st.dropped = s.drops->DroppedRecords();
    }
    out.push_back(std::move(st));
  }
  return out;
}

size_t Manager::size() const { return state_->slots.size(); }

base::Result<BuiltSink> defaultSinkFactory(const config::AuditSink& entry, const Deps& deps) {
  using std::chrono::seconds;
  auto interval = [&](std::chrono::nanoseconds fallback) {
    return entry.FlushInterval.count() > 0 ? std::chrono::nanoseconds(entry.FlushInterval)
                                           : fallback;
  };
  base::Result<std::shared_ptr<Sink>> sink = base::Fail("unknown audit sink type {}",
                                                        base::Quote(entry.Type));
  std::chrono::nanoseconds every{0};
  if (entry.Type == "s3") {
    sink = NewS3Sink(entry, deps);
    every = interval(seconds(60));
  } else if (entry.Type == "gcs") {
    sink = NewGCSSink(entry, deps);
    every = interval(seconds(60));
  } else if (entry.Type == "kafka") {
    sink = NewKafkaSink(entry, deps);
    every = interval(seconds(5));
  } else if (entry.Type == "webhook") {
    sink = NewWebhookSink(entry, deps);
    every = interval(seconds(30));
  }
  if (!sink) return base::Fail(sink.error());
  return BuiltSink{std::move(*sink), every};
}

base::Result<std::shared_ptr<Manager>> NewManager(const std::vector<config::AuditSink>& entries,
                                                  ManagerOptions options) {
  auto state = std::make_shared<Manager::State>();
  state->blocking = options.blocking;
  if (!entries.empty() && options.executors.empty()) {
    return base::Fail("audit sinks: no executor to run the flush tasks on");
  }
  SinkFactory factory = options.factory ? options.factory : SinkFactory(defaultSinkFactory);
  for (size_t i = 0; i < entries.size(); ++i) {
    Deps deps{options.executors[i % options.executors.size()], options.blocking, options.http};
    auto built = factory(entries[i], deps);
    if (!built) {
      // Nothing runs yet: the sinks built so far only need closing.
      for (auto& s : state->slots) {
        if (auto st = s->sink->Close(); !st) {
          log::Error("audit sink close", {{"sink", s->sink->Name()}, {"err", st.error()}});
        }
      }
      return base::Fail(built.error());
    }
    auto slot = std::make_unique<Slot>();
    slot->sink = std::move(built->sink);
    slot->drops = dynamic_cast<DropReporter*>(slot->sink.get());
    slot->type = entries[i].Type;
    slot->interval = built->interval.count() > 0 ? built->interval : std::chrono::seconds(30);
    slot->ex = deps.io;
    slot->ticker = std::make_unique<asio::steady_timer>(slot->ex);
    slot->task_running = true;
    state->slots.push_back(std::move(slot));
  }
  for (auto& slot : state->slots) {
    auto task = flushTask(state, slot.get());
    asio::co_spawn(slot->ex, std::move(task), [](std::exception_ptr) {});
  }
  return std::make_shared<Manager>(std::move(state));
}

asio::awaitable<void> FlushAndClose(std::shared_ptr<Manager> manager,
                                    std::chrono::nanoseconds grace) {
  if (!manager) co_return;
  const Deadline deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(grace);
  co_await manager->Flush(deadline);
  co_await manager->Close(deadline);
}

void DropLedger::Track(std::shared_ptr<const Manager> manager) {
  if (!manager) return;
  std::lock_guard lock(mu_);
  live_.push_back(std::move(manager));
}

void DropLedger::Retire(const std::shared_ptr<const Manager>& manager) {
  if (!manager) return;
  std::lock_guard lock(mu_);
  auto it = std::find(live_.begin(), live_.end(), manager);
  if (it == live_.end()) return;
  retired_ += manager->DroppedRecords();
  live_.erase(it);
}

std::vector<metrics::SinkStats> DropLedger::Stats() const {
  std::lock_guard lock(mu_);
  if (live_.empty()) return {};
  return live_.back()->Stats();
}

uint64_t DropLedger::Total() const {
  std::lock_guard lock(mu_);
  uint64_t n = retired_;
  for (const auto& m : live_) n += m->DroppedRecords();
  return n;
}

}  // namespace halyx::sinks
