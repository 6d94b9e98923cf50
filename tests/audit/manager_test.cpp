/*
 * Checks the line buffer, the manager that hands audit lines to several sinks, the default sink
 * factory and the ledger of drops, with fake sinks as destinations. Lines enter through Push on
 * the test thread, wait in a bounded buffer per sink, and leave by a flush, which is either the
 * periodic one or one a test asks for. A failed flush puts its lines back in front of newer ones,
 * and lines that find no room are counted as dropped. Flush and Close are handed to an IOThread,
 * which blocks the test until they finish.
 */
#include "audit/sinks/manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audit/sinks/webhook.h"
#include "audit/sinks_testing.h"
#include "support/log_capture.h"

namespace halyx::sinks {
namespace {

using namespace std::chrono_literals;
using testing::FakeSink;
using testing::IOThread;
using Clock = std::chrono::steady_clock;

// Each number gives a different text, so comparing delivered vectors shows loss, duplication and
// reordering alike.
std::string line(int i) { return "{\"n\":" + std::to_string(i) + "}\n"; }

// A manager over the given fakes, one per entry, each flushed every `interval`.
struct Harness {
  // The default of one hour keeps the periodic flush out of the way, so only explicit flushes
  // deliver; tests of the periodic one pass a short interval.
  explicit Harness(std::vector<std::shared_ptr<FakeSink>> fakes,
                   std::chrono::nanoseconds interval = 1h)
      : sinks(std::move(fakes)) {
    // Only the number of entries matters: the factory below ignores their content and hands out
    // the fakes in order.
    std::vector<config::AuditSink> entries(sinks.size());
    ManagerOptions opts;
    opts.executors = {io.Executor(), io2.Executor()};
    // The factory holds a reference to this local, so it may run only while NewManager does,
    // before the constructor returns.
    size_t next = 0;
    opts.factory = [this, interval, &next](const config::AuditSink&,
                                           const Deps&) -> base::Result<BuiltSink> {
      return BuiltSink{sinks[next++], interval};
    };
    auto built = NewManager(entries, std::move(opts));
    EXPECT_TRUE(built.has_value());
    manager = std::move(*built);
  }
  ~Harness() {
    // The deadline has already arrived, so teardown does not wait for a slow or hung fake. Tests
    // that closed the manager themselves come through here too, which is why a second Close must
    // be harmless.
    if (manager) io.Run(manager->Close(Clock::now()));
  }
  void Flush(std::chrono::nanoseconds within = 5s) {
    io.Run(manager->Flush(Clock::now() + std::chrono::duration_cast<Clock::duration>(within)));
  }

  // Declared before the manager and so destroyed after it: the threads behind its executors are
  // still there when the harness lets go of it.
  IOThread io;
  IOThread io2;
  std::vector<std::shared_ptr<FakeSink>> sinks;
  std::shared_ptr<Manager> manager;
};

TEST(BufferTest, ByteCapacityIsInclusive) {
  // The first limit counts lines and the second bytes; zero leaves that side unlimited, as two
  // pushes against a line limit of 0 show.
  Buffer b(0, 10);
  EXPECT_TRUE(b.Push("12345"));
  EXPECT_TRUE(b.Push("12345"));  // exactly at capacity
  // 10 bytes are held, so even one more exceeds the limit. The refusal is an error for the caller
  // and also counts as a dropped record.
  auto st = b.Push("1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrBufferFull));
  EXPECT_EQ(st.error().message(), "audit sink buffer full");
  EXPECT_EQ(b.DroppedRecords(), 1u);
  Buffer lines(2, 0);
  EXPECT_TRUE(lines.Push("a"));
  EXPECT_TRUE(lines.Push("b"));
  EXPECT_FALSE(lines.Push("c"));
}

TEST(BufferTest, RequeueKeepsOrderAndDropsWhatNoLongerFits) {
  testsupport::LogCapture logs;
  Buffer b(4, 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.Push(line(i)));
  // Draining frees the room at once, so lines can arrive while a flush holds the old ones.
  auto drained = b.DrainLines();
  ASSERT_TRUE(b.Push(line(3)));
  ASSERT_TRUE(b.Push(line(4)));
  // Two arrived during the flush; of the three drained only two fit again.
  EXPECT_EQ(b.Requeue("fake", std::move(drained)), 1u);
  std::vector<std::string> kept;
  for (const auto& l : b.DrainLines()) kept.push_back(*l);
  // Room is 4 - 2 = 2, so line(0) and line(1) go back in front of the arrivals and line(2), the
  // newest of the drained, is lost.
  EXPECT_EQ(kept, (std::vector<std::string>{line(0), line(1), line(3), line(4)}));
  EXPECT_EQ(b.DroppedRecords(), 1u);
  auto logged = logs.With("audit sink dropped records on requeue (buffer full)");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("sink=fake dropped=1 of=3"), std::string::npos) << logged[0];
}

TEST(ManagerTest, NoSinksDoesNothing) {
  IOThread io;
  // No factory and no executor are given: a manager without entries has to work without either.
  auto m = NewManager({}, ManagerOptions{});
  ASSERT_TRUE(m.has_value());
  (*m)->Push(line(1));
  io.Run((*m)->Flush(Clock::now() + 1s));
  io.Run((*m)->Close(Clock::now() + 1s));
  EXPECT_EQ((*m)->DroppedRecords(), 0u);
  EXPECT_EQ((*m)->size(), 0u);
}

TEST(ManagerTest, PushOffersEveryLineToEverySinkAndCountsDrops) {
  testsupport::LogCapture logs;
  // Sink a holds two lines, so the third push overflows it while b still takes the line: one full
  // sink must not cost another its copy.
  Harness h({std::make_shared<FakeSink>("a", 2), std::make_shared<FakeSink>("b")});
  for (int i = 0; i < 3; ++i) h.manager->Push(line(i));
  h.Flush();
  EXPECT_EQ(h.sinks[0]->Delivered(), (std::vector<std::string>{line(0), line(1)}));
  EXPECT_EQ(h.sinks[1]->Delivered(), (std::vector<std::string>{line(0), line(1), line(2)}));
  EXPECT_EQ(h.manager->DroppedRecords(), 1u);
  EXPECT_EQ(logs.Count("audit sink push"), 1);
  EXPECT_NE(logs.All().find("sink=a err=\"audit sink buffer full\" records=1"),
            std::string::npos)
      << logs.All();
  // A buffer that stays full is not logged once per line.
  for (int i = 3; i < 23; ++i) h.manager->Push(line(i));
  // The flush emptied a, so of these 20 lines it takes 2 and drops 18; with the earlier one that
  // makes 19.
  EXPECT_EQ(h.manager->DroppedRecords(), 19u);
  EXPECT_EQ(logs.Count("audit sink push"), 1);
}

TEST(ManagerTest, FailedFlushKeepsLinesAndTheNextDeliversThemFirst) {
  testsupport::LogCapture logs;
  Harness h({std::make_shared<FakeSink>()});
  auto& fake = *h.sinks[0];
  h.manager->Push(line(1));
  h.manager->Push(line(2));
  fake.mode = FakeSink::Mode::kFail;
  fake.duringFlush = [&] { h.manager->Push(line(3)); };
  h.Flush();
  EXPECT_EQ(logs.Count("audit sink flush"), 1);
  // Left in place, the hook would push line(3) a second time during the next flush.
  fake.duringFlush = nullptr;
  fake.mode = FakeSink::Mode::kOk;
  h.Flush();
  EXPECT_EQ(fake.Delivered(), (std::vector<std::string>{line(1), line(2), line(3)}));
}

TEST(ManagerTest, FailedFlushWithBufferRefilledDropsWhatDoesNotFit) {
  testsupport::LogCapture logs;
  Harness h({std::make_shared<FakeSink>("fake", 3)});
  auto& fake = *h.sinks[0];
  for (int i = 0; i < 3; ++i) h.manager->Push(line(i));
  fake.mode = FakeSink::Mode::kFail;
  // Refills all three places while the drained batch is out, so its requeue finds no room and
  // loses all three lines.
  fake.duringFlush = [&] {
    for (int i = 3; i < 6; ++i) h.manager->Push(line(i));
  };
  h.Flush();
  EXPECT_EQ(h.manager->DroppedRecords(), 3u);
  EXPECT_EQ(logs.Count("dropped=3 of=3"), 1) << logs.All();
}

TEST(ManagerTest, OneSinkThatCannotBeBuiltFailsTheManagerAndClosesTheOthers) {
  IOThread io;
  auto first = std::make_shared<FakeSink>();
  ManagerOptions opts;
  opts.executors = {io.Executor()};
  int calls = 0;
  opts.factory = [&](const config::AuditSink&, const Deps&) -> base::Result<BuiltSink> {
    if (calls++ == 0) return BuiltSink{first, 1s};
    return base::Fail("gcs sink: no usable credentials");
  };
  auto m = NewManager(std::vector<config::AuditSink>(3), std::move(opts));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "gcs sink: no usable credentials");
  EXPECT_TRUE(first->closed);
  // The second entry fails, so the third is not tried; the one sink already built has to be
  // closed, since no manager is returned to do it.
  EXPECT_EQ(calls, 2);
}

TEST(ManagerTest, FactoryIntervalsAndUnknownType) {
  struct Case {
    std::string type;
    base::Duration configured;
    std::chrono::nanoseconds want;
  };
  // Zero and negative intervals both fall back to 30 seconds; a positive one is kept as it is.
  const std::vector<Case> cases = {
      {"webhook", base::Duration(0), 30s},
      {"webhook", -5s, 30s},
      {"webhook", 2s, 2s},
  };
  for (const auto& c : cases) {
    config::AuditSink e;
    e.Type = c.type;
    e.URL = "http://127.0.0.1:1/audit";
    e.FlushInterval = c.configured;
    auto built = defaultSinkFactory(e, Deps{});
    ASSERT_TRUE(built.has_value()) << built.error().message();
    EXPECT_EQ(built->interval, c.want) << c.type;
    EXPECT_EQ(built->sink->Name(), c.type);
  }
  config::AuditSink bad;
  bad.Type = "ftp";
  auto built = defaultSinkFactory(bad, Deps{});
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message(), "unknown audit sink type \"ftp\"");
}

TEST(ManagerTest, TaskFlushesOnItsIntervalWithoutOverlap) {
  Harness h({std::make_shared<FakeSink>()}, 20ms);
  auto& fake = *h.sinks[0];
  fake.delayMs = 15;  // most of each interval
  const auto until = Clock::now() + 400ms;
  int pushed = 0;
  while (Clock::now() < until) {
    h.manager->Push(line(pushed++));
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(fake.maxInflight.load(), 1);
  // One flush per interval at most: ticks that fell due during a flush did not pile up.
  EXPECT_LE(fake.flushes.load(), 400 / 20 + 2);
  // The ideal is about 400 / 20 = 20 flushes; the low floor leaves room for a loaded machine.
  EXPECT_GE(fake.flushes.load(), 5);
  // Collects what arrived since the last tick, so that the total below can match every push.
  h.Flush();
  EXPECT_EQ(fake.Delivered().size(), static_cast<size_t>(pushed));
}

TEST(ManagerTest, FinalFlushRunsSinksConcurrentlyEachWithinTheDeadline) {
  testsupport::LogCapture logs;
  // Three sinks share two executors, so a sink that waits must not block the thread it runs on.
  Harness h({std::make_shared<FakeSink>("hung"), std::make_shared<FakeSink>("slow"),
             std::make_shared<FakeSink>("fine")});
  h.sinks[0]->mode = FakeSink::Mode::kHang;
  h.sinks[1]->delayMs = 150;
  for (int i = 0; i < 5; ++i) h.manager->Push(line(i));
  const auto start = Clock::now();
  h.Flush(300ms);
  const auto took = Clock::now() - start;
  // Concurrent: the hung sink's deadline bounds the whole flush, and nobody waited in a queue.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1s);
  EXPECT_EQ(h.sinks[1]->Delivered().size(), 5u);
  EXPECT_EQ(h.sinks[2]->Delivered().size(), 5u);
  EXPECT_EQ(logs.Count("sink=hung err=\"context deadline exceeded\""), 1) << logs.All();
}

TEST(ManagerTest, CloseCancelsAFlushInProgressAtItsDeadline) {
  auto fake = std::make_shared<FakeSink>();
  Harness h({fake}, 2s);
  fake->mode = FakeSink::Mode::kHang;
  h.manager->Push(line(1));
  // Wait for the task's flush (its own deadline: two more seconds) to be under way.
  for (int i = 0; i < 800 && fake->inflight.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  // The loop polls for up to 800 * 5 ms = 4 s, twice the interval. Without a flush under way the
  // timings below would prove nothing.
  ASSERT_EQ(fake->inflight.load(), 1);
  const auto start = Clock::now();
  h.io.Run(h.manager->Close(Clock::now() + 100ms));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 90ms);
  // Well short of the flush's own deadline, with room for a loaded machine.
  EXPECT_LT(took, 1500ms);
  // Close has to wait for the cancelled flush to unwind, because the sink is closed right after.
  EXPECT_EQ(fake->inflight.load(), 0);
  EXPECT_TRUE(fake->closed);
  // Closing again does nothing.
  h.io.Run(h.manager->Close(Clock::now()));
}

// A flush that only a cancellation ends, and that keeps Asio's default of throwing once
// cancelled, is cut at its deadline like any failed flush: its lines stay for the next one.
TEST(ManagerTest, AFlushCutAtItsDeadlineNeverEndsTheProcess) {
  auto fake = std::make_shared<FakeSink>();
  fake->throwsOnCancel = true;
  fake->mode = FakeSink::Mode::kHang;
  Harness h({fake});
  h.manager->Push(line(1));
  const auto start = Clock::now();
  h.Flush(100ms);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(fake->inflight.load(), 0);
  fake->mode = FakeSink::Mode::kOk;
  h.Flush();
  // Exactly one copy: the cut flush delivered nothing and its line was requeued once.
  EXPECT_EQ(fake->Delivered(), std::vector<std::string>{line(1)});
}

TEST(ManagerTest, ExplicitFlushWaitsForTheTasksFlushSoBatchesStayInOrder) {
  auto fake = std::make_shared<FakeSink>();
  Harness h({fake}, 20ms);
  fake->delayMs = 100;
  h.manager->Push(line(1));
  for (int i = 0; i < 200 && fake->inflight.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  // Pushed while the periodic flush is still busy with line(1), so it can only go out with a later
  // batch.
  h.manager->Push(line(2));
  h.Flush();
  EXPECT_EQ(fake->maxInflight.load(), 1);
  EXPECT_EQ(fake->Delivered(), (std::vector<std::string>{line(1), line(2)}));
}

TEST(ManagerTest, FlushAndCloseDeliversWhatIsBufferedWithinTheGrace) {
  Harness h({std::make_shared<FakeSink>(), std::make_shared<FakeSink>()});
  for (int i = 0; i < 10; ++i) h.manager->Push(line(i));
  // With an interval of one hour, these lines can reach the sinks only through this call's own
  // flush.
  h.io.Run(FlushAndClose(h.manager, 2s));
  EXPECT_EQ(h.sinks[0]->Delivered().size(), 10u);
  EXPECT_EQ(h.sinks[1]->Delivered().size(), 10u);
  EXPECT_TRUE(h.sinks[0]->closed);
}

TEST(DropLedgerTest, RetiredManagersStillCount) {
  Harness old({std::make_shared<FakeSink>("a", 1)});
  Harness now({std::make_shared<FakeSink>("b", 1)});
  DropLedger ledger;
  ledger.Track(old.manager);
  // With room for one line, two of the three are dropped.
  for (int i = 0; i < 3; ++i) old.manager->Push(line(i));
  ledger.Track(now.manager);
  EXPECT_EQ(ledger.Total(), 2u);
  old.io.Run(old.manager->Close(Clock::now()));
  ledger.Retire(old.manager);
  for (int i = 0; i < 2; ++i) now.manager->Push(line(i));
  // The retired manager's 2 drops stay in the total and the second push to the new one adds 1.
  EXPECT_EQ(ledger.Total(), 3u);
}

}  // namespace
}  // namespace halyx::sinks
