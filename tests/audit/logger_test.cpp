/*
 * Exercises the audit logger against real files in a scratch directory: line format, size-based
 * rotation, compression, retention, reopening and failure handling. Tests usually open a logger
 * through the fixture, write entries of known length, then compare the bytes on disk with expected
 * text or with what a recording sink received. Time comes from a settable clock in most tests, so
 * the names of rotated files can be computed in advance. Captured log output shows which failures
 * were reported, and an empty capture means none were.
 */
#include "audit/logger.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "audit/audit_testing.h"

namespace halyx::audit {
namespace {

using testing::Exists;
using testing::ModeOf;
using testing::ReadAll;

// Matches the unit of the logger's size argument: Open(1, ...) rotates at this many bytes, and
// tests prefill files relative to it.
constexpr int64_t kMiB = 1 << 20;
// 2026-12-15T01:40:48Z: a 19-digit nanosecond count, as rotated names carry.
constexpr int64_t kStart = 1797298848000000000;

// Keeps its own copy of each pushed line in arrival order, so a test can compare the sink's view
// with the file. The lock covers Push and Joined; tests that read `lines` directly do so when no
// other thread is writing.
class RecordingSink : public Sink {
 public:
  void Push(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines.emplace_back(line);
  }
  std::string Joined() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
  }
  std::mutex mu_;
  std::vector<std::string> lines;
};

// Gives each test its own directory, log capture and clock. The clock callback captures `this`, so
// a logger made by Open must not outlive the fixture.
class LoggerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Logger> Open(int64_t mb, bool compress, std::vector<Option> extra = {}) {
    // The clock goes in front of the caller's options. It reads now_ at each call, so a test can
    // move time after the logger is open.
    extra.insert(extra.begin(), WithClock([this] { return base::Time::FromUnixNanos(now_.load()); }));
    auto l = NewLogger(path_, mb, compress, std::move(extra));
    // EXPECT does not stop the test: on failure the message is recorded and a null pointer comes
    // back.
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().message());
    return l ? std::move(*l) : nullptr;
  }
  // An entry with every variable part fixed, so all its lines have the same length.
  static Entry Fixed(int64_t seq) {
    // For seq >= 0 the latency stays within 100 to 999, always three digits: seq 0 gives 100, seq
    // 899 gives 999 and seq 900 wraps to 100. The size arithmetic in the rotation tests depends on
    // this.
    return Entry{.EventID = "0123456789abcdef0123456789abcdef",
                 .TS = base::Time::FromUnixNanos(kStart),
                 .Method = "tools/call",
                 .Action = "allow",
                 .LatencyMS = 100 + seq % 900};
  }
  // Serializes one sample entry and adds 1 for the newline, which AppendJSON does not write.
  static size_t FixedLineSize() {
    std::string s;
    AppendJSON(s, Fixed(0));
    return s.size() + 1;
  }
  // Uses the clock's current value, so call it before moving now_ if the earlier name is still
  // needed. It adds no zero padding and therefore suits only 19-digit times such as kStart.
  std::string Rotated() const { return path_ + "." + std::to_string(now_.load()); }

  // Declared before path_, whose initializer uses it.
  testing::ScratchDir dir_;
  testing::LogCapture log_;
  std::string path_ = dir_ / "audit.jsonl";
  // Atomic because the logger may call the clock from a thread other than the one that sets it.
  std::atomic<int64_t> now_{kStart};
};

TEST_F(LoggerTest, FillsMissingIDAndTime) {
  auto l = Open(1, false);
  // Set after Open, which shows that the timestamp is taken when the entry is written. The extra
  // 123 ms must appear as ".123Z".
  now_ = kStart + 123000000;
  l->Write(Entry{.Method = "tools/list", .Action = "allow"});
  l->Write(Fixed(1));
  l.reset();

  std::string text = ReadAll(path_);
  size_t nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string head = R"({"event_id":")";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_TRUE(testing::IsLowerHex32(text.substr(head.size(), 32))) << text;
  // The generated ID can't be predicted, so its 32 characters are skipped and the rest of the
  // line, from the closing quote through the newline, is compared exactly.
  EXPECT_EQ(text.substr(head.size() + 32, nl + 1 - head.size() - 32),
            R"(","ts":"2026-12-15T01:40:48.123Z","method":"tools/list","action":"allow",)"
            R"("latency_ms":0})"
            "\n");
  // An entry that brings its own ID and time keeps them: it shows 48Z although the clock reads
  // 48.123. A whole second is printed without a fraction.
  EXPECT_EQ(text.substr(nl + 1),
            R"({"event_id":"0123456789abcdef0123456789abcdef","ts":"2026-12-15T01:40:48Z",)"
            R"("method":"tools/call","action":"allow","latency_ms":101})"
            "\n");
}

TEST_F(LoggerTest, NewFileIsOwnerOnlyAndExistingFileIsKept) {
  {
    auto l = Open(1, false);
    l->Write(Fixed(0));
  }
  EXPECT_EQ(ModeOf(path_), 0600u);

  std::string other = dir_ / "existing.jsonl";
  // Mode 0640 differs from the 0600 given to new files, so a logger that reset the mode of an
  // existing file would be caught. The old line must also survive, with new entries appended after
  // it.
  testing::WriteFileWithMode(other, "old line\n", 0640);
  auto l = NewLogger(other, 1, false);
  ASSERT_TRUE(l.has_value());
  (*l)->Write(Fixed(0));
  EXPECT_EQ(ModeOf(other), 0640u);
  std::string text = ReadAll(other);
  EXPECT_EQ(text.rfind("old line\n{\"event_id\"", 0), 0u) << text;
}

TEST_F(LoggerTest, OpenFailuresAreReturned) {
  struct Case {
    std::string path;
    std::string want;
  };
  // A missing parent directory is not created, and a directory in place of the file is refused.
  // Both come back as errors from NewLogger with the full path in the message.
  const Case cases[] = {
      {dir_ / "missing/audit.jsonl",
       "open audit log: open " + (dir_ / "missing/audit.jsonl") + ": no such file or directory"},
      {dir_.path(), "open audit log: open " + dir_.path() + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto l = NewLogger(c.path, 1, true);
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().message(), c.want);
  }
}

TEST_F(LoggerTest, SinkGetsTheWrittenBytes) {
  auto first = std::make_shared<RecordingSink>();
  auto second = std::make_shared<RecordingSink>();
  auto l = Open(1, false, {WithSink(first)});
  l->Write(Fixed(1));
  // SetSink hands back the sink it replaces. After the null one below, the third line reaches the
  // file only.
  EXPECT_EQ(l->SetSink(second), first);
  l->Write(Fixed(2));
  EXPECT_EQ(l->SetSink(nullptr), second);
  l->Write(Fixed(3));

  ASSERT_EQ(first->lines.size(), 1u);
  ASSERT_EQ(second->lines.size(), 1u);
  EXPECT_EQ(first->lines[0].back(), '\n');
  size_t n = FixedLineSize();
  std::string text = ReadAll(path_);
  ASSERT_EQ(text.size(), 3 * n);
  EXPECT_EQ(first->lines[0], text.substr(0, n));
  EXPECT_EQ(second->lines[0], text.substr(n, n));
}

TEST_F(LoggerTest, RotatesAtTheSizeLimit) {
  // The file starts `before` bytes short of the limit; the second write lands `d` bytes past it.
  struct Case {
    int64_t d;
    int lines_in_rotated;
  };
  // Two writes bring the file to kMiB + d. With d = -1 it is one byte short, so a third write is
  // needed; with d = 0 reaching the limit exactly is already enough. Rotation thus happens once
  // size >= limit.
  for (Case c : {Case{-1, 3}, Case{0, 2}, Case{1, 2}}) {
    SCOPED_TRACE(c.d);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    const int64_t n = static_cast<int64_t>(FixedLineSize());
    // Room is left for two lines of n bytes, shifted by d. The last byte becomes a newline so that
    // the first entry starts on its own line.
    std::string prefill(static_cast<size_t>(kMiB - 2 * n + c.d), 'x');
    prefill.back() = '\n';
    testing::WriteFileWithMode(path_, prefill, 0600);

    auto l = Open(1, false);
    std::string want_rotated = prefill;
    for (int i = 0; i < c.lines_in_rotated; ++i) {
      // Checked before every write, so a rotation that came one line early would fail here.
      EXPECT_FALSE(Exists(Rotated()));
      l->Write(Fixed(i));
      AppendJSON(want_rotated, Fixed(i));
      want_rotated += '\n';
    }
    ASSERT_TRUE(Exists(Rotated()));
    EXPECT_EQ(ReadAll(Rotated()), want_rotated);
    // The live file is already empty, so rotation follows the write that reaches the limit instead
    // of waiting for the next one.
    EXPECT_EQ(ReadAll(path_), "");
    EXPECT_EQ(ModeOf(path_), 0600u);
    l->Write(Fixed(7));
    EXPECT_EQ(static_cast<int64_t>(ReadAll(path_).size()), n);
    EXPECT_EQ(testing::List(dir_.path()).size(), 2u);
  }
  EXPECT_EQ(log_.All(), "");
}

TEST_F(LoggerTest, CompressesRotatedFilesOnTheExecutor) {
  const int64_t n = static_cast<int64_t>(FixedLineSize());
  std::vector<std::function<void()>> tasks;
  testing::WriteFileWithMode(path_, std::string(static_cast<size_t>(kMiB - n), 'x'), 0600);
  // The executor only queues the work, which lets the test look at the state between rotation and
  // compression. `tasks` is captured by reference and declared before the logger, so it outlives
  // it.
  auto l = Open(1, true, {WithExecutor([&](std::function<void()> fn) { tasks.push_back(std::move(fn)); })});
  l->Write(Fixed(0));
  std::string rotated = Rotated();
  ASSERT_EQ(tasks.size(), 1u);
  // Must be read before the task runs, because compression removes the plain file.
  std::string plain = ReadAll(rotated);
  EXPECT_EQ(static_cast<int64_t>(plain.size()), kMiB);
  EXPECT_FALSE(Exists(rotated + ".gz"));

  tasks[0]();
  EXPECT_FALSE(Exists(rotated));
  ASSERT_TRUE(Exists(rotated + ".gz"));
  EXPECT_EQ(ModeOf(rotated + ".gz"), 0600u);
  EXPECT_EQ(testing::Gunzip(ReadAll(rotated + ".gz")), plain);
  EXPECT_EQ(log_.All(), "");
}

TEST_F(LoggerTest, DefaultExecutorFinishesBeforeDestruction) {
  const int64_t n = static_cast<int64_t>(FixedLineSize());
  std::string rotated;
  std::string plain;
  {
    testing::WriteFileWithMode(path_, std::string(static_cast<size_t>(kMiB - n), 'y'), 0600);
    // No executor is passed, so the logger's default one does the compression. Leaving this scope
    // destroys the logger, and the checks after it hold only if destruction waits for that work to
    // finish.
    auto l = Open(1, true);
    l->Write(Fixed(0));
    rotated = Rotated();
    plain = std::string(static_cast<size_t>(kMiB - n), 'y');
    std::string line;
    AppendJSON(line, Fixed(0));
    plain += line + "\n";
  }
  EXPECT_FALSE(Exists(rotated));
  EXPECT_EQ(testing::Gunzip(ReadAll(rotated + ".gz")), plain);
}

TEST_F(LoggerTest, RenameFailureKeepsWritingAndRetries) {
  const int64_t n = static_cast<int64_t>(FixedLineSize());
  testing::WriteFileWithMode(path_, std::string(static_cast<size_t>(kMiB - n), 'x'), 0600);
  // A non-empty directory at the rotated name makes the rename fail.
  std::filesystem::create_directory(Rotated());
  testing::WriteFileWithMode(Rotated() + "/block", "", 0600);
  auto sink = std::make_shared<RecordingSink>();
  auto l = Open(1, false, {WithSink(sink)});
  // The first write reaches kMiB and the next two go past it. Each one tries to rotate and fails,
  // hence three errors, a file of kMiB + 2n bytes and no line lost to the sink.
  for (int i = 0; i < 3; ++i) l->Write(Fixed(i));
  EXPECT_EQ(log_.Count("ERROR audit rename failed; rotation skipped"), 3);
  EXPECT_EQ(log_.Count("is a directory"), 3);
  EXPECT_EQ(static_cast<int64_t>(ReadAll(path_).size()), kMiB + 2 * n);
  EXPECT_EQ(sink->lines.size(), 3u);

  std::filesystem::remove_all(Rotated());
  // With the obstacle gone, the next write rotates the whole backlog of kMiB + 3n bytes, and the
  // error count stays at 3.
  l->Write(Fixed(3));
  EXPECT_EQ(static_cast<int64_t>(ReadAll(Rotated()).size()), kMiB + 3 * n);
  EXPECT_EQ(ReadAll(path_), "");
  EXPECT_EQ(log_.Count("ERROR audit"), 3);
}

TEST_F(LoggerTest, ReopenFailureRestoresThePreviousFile) {
  const int64_t n = static_cast<int64_t>(FixedLineSize());
  testing::WriteFileWithMode(path_, std::string(static_cast<size_t>(kMiB - n), 'x'), 0600);
  auto l = Open(1, false);

  // The sanitizers check a type through a pipe the first time they meet it: log once while
  // descriptors are still available.
  base::log::Error("warm up", {{"err", base::Error("x")}, {"path", path_}});
  // With the descriptor limit at the lowest free descriptor, the next open fails.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // dup returns the lowest free descriptor number. Once it is closed again, a soft limit equal to
  // that number leaves nothing to allocate, while descriptors already open, including the log's,
  // keep working.
  int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  l->Write(Fixed(0));
  // Restored before any check, since reading the files back needs descriptors too.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);

  EXPECT_EQ(log_.Count("ERROR audit reopen after rotate failed; restoring previous file"), 1);
  EXPECT_EQ(log_.Count("too many open files"), 1);
  // The rename had succeeded before the open failed, so it must be undone: the rotated name is
  // gone and the full kMiB, including the new line, is back at path_.
  EXPECT_FALSE(Exists(Rotated()));
  EXPECT_EQ(static_cast<int64_t>(ReadAll(path_).size()), kMiB);

  // The restored file is still over the limit, so this write rotates it at kMiB + n, under the
  // same name because the clock has not moved.
  l->Write(Fixed(1));
  EXPECT_EQ(static_cast<int64_t>(ReadAll(Rotated()).size()), kMiB + n);
  EXPECT_EQ(log_.Count("ERROR audit"), 1);
}

TEST_F(LoggerTest, WritesAfterCloseAreLogged) {
  auto sink = std::make_shared<RecordingSink>();
  auto l = Open(1, false, {WithSink(sink)});
  l->Write(Fixed(0));
  EXPECT_TRUE(l->Sync().has_value());
  ASSERT_TRUE(l->Close().has_value());
  l->Write(Fixed(1));

  EXPECT_EQ(log_.Count("ERROR audit write"), 1);
  EXPECT_EQ(log_.Count("file already closed"), 1);
  EXPECT_EQ(log_.Count("path=" + path_), 1);
  // The sink receives only lines that reached the file, so the write after Close adds nothing to
  // it.
  EXPECT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(ReadAll(path_).size(), FixedLineSize());
  auto again = l->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "close " + path_ + ": file already closed");
  EXPECT_FALSE(l->Sync().has_value());
}

TEST_F(LoggerTest, ConcurrentWritersProduceWholeLines) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1500;
  // Lines of about 330 bytes: 6000 of them rotate a 1 MiB file at least once.
  const std::string pad(250, 'p');
  auto sink = std::make_shared<RecordingSink>();
  // Bypasses Open to use the logger's own clock: the fixture's fixed time would give every
  // rotation the same name.
  auto made = NewLogger(path_, 1, false, {WithSink(sink)});
  ASSERT_TRUE(made.has_value());
  auto& l = *made;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        l->Write(Entry{.Principal = "t" + std::to_string(t), .Method = "tools/call",
                       .Action = "allow", .OAuthClientName = pad, .LatencyMS = i});
      }
    });
  }
  for (auto& th : threads) th.join();
  // Destroys the logger held in `made`, which `l` refers to, before the files are read.
  l.reset();

  auto names = testing::List(dir_.path());
  ASSERT_GE(names.size(), 2u);
  // Rotated names sort by time; the live file sorts first and holds the newest lines.
  std::string all;
  for (size_t i = 1; i < names.size(); ++i) all += ReadAll(dir_ / names[i]);
  all += ReadAll(dir_ / names[0]);
  // Equality here also checks order: lines must reach the sink in the same sequence as the file,
  // across threads and rotations.
  EXPECT_EQ(all, sink->Joined());

  // Thread name and loop index identify each line, so 4 * 1500 = 6000 distinct pairs mean none was
  // lost. The ID set of the same size shows that generated IDs do not repeat.
  std::set<std::pair<std::string, int64_t>> seen;
  std::set<std::string> ids;
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    auto v = boost::json::parse(std::string_view(all).substr(start, nl - start));
    const auto& o = v.as_object();
    seen.emplace(std::string(o.at("principal").as_string()), o.at("latency_ms").as_int64());
    ids.insert(std::string(o.at("event_id").as_string()));
    start = nl + 1;
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(ids.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(log_.All(), "");
}

// One write of this entry fills a 1 MiB log: every write rotates.
Entry Big() {
  return Entry{.EventID = "big",
               .TS = base::Time::FromUnixNanos(kStart),
               .Method = std::string(kMiB, 'm'),
               .Action = "allow"};
}

// Runs the task on the calling thread before returning, so compression and retention need no
// waiting in the test.
Executor Inline() {
  return [](std::function<void()> fn) { fn(); };
}

TEST_F(LoggerTest, RetentionDeletesOnlyTheOldestRotations) {
  constexpr int64_t kSecond = 1000000000;
  const std::string stamp = std::to_string(kStart - 60 * kSecond);
  // Names that are not this log's rotations, and one older rotation left from an earlier run.
  const std::vector<std::string> others = {
      "audit.jsonl.1",  "audit.jsonl.old", "audit.jsonl." + stamp + ".bak",
      "audit.jsonl." + stamp + ".gz.tmp", "xaudit.jsonl." + stamp, "other.jsonl." + stamp,
      "audit.jsonl." + stamp + "0"};
  struct Case {
    std::string name;
    int64_t backups;
    base::Duration age;
    bool compress;
    std::vector<int64_t> kept;  // seconds after kStart of the rotations that remain
  };
  // Rotations happen 0, 1, 2 and 3 seconds after kStart, plus the old one at -60. With an age of 2
  // s the last pass, at 3 s, keeps the rotation from second 1, exactly 2 s old, and drops second
  // 0. A zero count or age means no limit. In "count and age" the old file is only 63 s old, under
  // 90 s, so it goes because of the count alone.
  const std::vector<Case> cases = {
      {"count", 2, base::Duration(0), false, {2, 3}},
      {"count, compressed", 2, base::Duration(0), true, {2, 3}},
      {"age", 0, std::chrono::seconds(2), true, {1, 2, 3}},
      {"count and age", 2, std::chrono::seconds(90), false, {2, 3}},
      {"no limit", 0, base::Duration(0), false, {-60, 0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    for (const auto& o : others) testing::WriteFileWithMode(dir_ / o, "keep", 0600);
    const std::string suffix = c.compress ? ".gz" : "";
    testing::WriteFileWithMode(dir_ / ("audit.jsonl." + stamp + suffix), "old", 0600);
    // The previous case left the clock at kStart + 3 s.
    now_ = kStart;
    auto l = Open(1, c.compress, {WithExecutor(Inline()), WithRetention(c.backups, c.age)});
    for (int i = 0; i < 4; ++i) {
      now_ = kStart + i * kSecond;
      l->Write(Big());
    }
    l.reset();
    std::vector<std::string> want = others;
    want.push_back("audit.jsonl");
    for (int64_t k : c.kept) {
      want.push_back("audit.jsonl." + std::to_string(kStart + k * kSecond) + suffix);
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(testing::List(dir_.path()), want);
    for (const auto& o : others) EXPECT_EQ(ReadAll(dir_ / o), "keep") << o;
  }
  EXPECT_EQ(log_.All(), "");
}

// A rotation still being compressed counts towards the limit but is not deleted under the
// compressor; its own pass, once compressed, deletes it.
TEST_F(LoggerTest, RetentionWaitsForACompressionInProgress) {
  std::vector<std::function<void()>> tasks;
  auto queue = [&](std::function<void()> fn) { tasks.push_back(std::move(fn)); };
  auto l = Open(1, true, {WithExecutor(queue), WithRetention(1, base::Duration(0))});
  const std::string first = Rotated();
  l->Write(Big());
  // One nanosecond is enough to give the second rotation a different, later name.
  now_ = kStart + 1;
  const std::string second = Rotated();
  l->Write(Big());
  ASSERT_EQ(tasks.size(), 2u);
  // The tasks run in reverse order, so the newer rotation is finished and pruned while the older
  // one still awaits its compressor.
  tasks[1]();
  EXPECT_TRUE(Exists(first));
  EXPECT_TRUE(Exists(second + ".gz"));
  tasks[0]();
  EXPECT_EQ(testing::List(dir_.path()),
            (std::vector<std::string>{"audit.jsonl",
                                      "audit.jsonl." + std::to_string(kStart + 1) + ".gz"}));
  EXPECT_EQ(log_.All(), "");
}

TEST_F(LoggerTest, RotatedNamesSortByTime) {
  now_ = 42;
  auto l = Open(1, false);
  l->Write(Big());
  // The time is padded to 19 digits. Unpadded, "42" would sort after "1797298848000000000" as
  // text, although it is earlier.
  EXPECT_TRUE(Exists(path_ + ".0000000000000000042"));
  EXPECT_TRUE(IsRotatedName("audit.jsonl", "audit.jsonl.0000000000000000042"));
  EXPECT_TRUE(IsRotatedName("audit.jsonl", "audit.jsonl.0000000000000000042.gz"));
  EXPECT_FALSE(IsRotatedName("audit.jsonl", "audit.jsonl.42"));
  EXPECT_FALSE(IsRotatedName("audit.jsonl", "audit.jsonl.000000000000000004x"));
}

// A log moved away from under the writer (logrotate): the lines before the reopen stay in the
// moved file, the later ones go to a new file at the path, none lost or split.
TEST_F(LoggerTest, ReopenSwitchesFilesBetweenLines) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 400;
  constexpr int kMoves = 5;
  auto sink = std::make_shared<RecordingSink>();
  // A limit of 1024 MiB keeps size rotation out of this test, so files change only through the
  // moves below.
  auto l = Open(1024, false, {WithSink(sink)});
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        l->Write(Entry{.Principal = "t" + std::to_string(t),
                       .Method = "tools/call",
                       .Action = "allow",
                       .LatencyMS = i});
        written.fetch_add(1);
      }
    });
  }
  // Spreads the moves over the run: with 1600 lines in total, they wait for 266, 533, 800, 1066
  // and 1333 written lines.
  for (int m = 1; m <= kMoves; ++m) {
    while (written.load() < m * kThreads * kPerThread / (kMoves + 1)) std::this_thread::yield();
    // The logger's open descriptor follows the renamed file, so writers keep adding to it until
    // Reopen switches to a new file at path_.
    std::filesystem::rename(path_, path_ + "." + std::to_string(m));
    ASSERT_TRUE(l->Reopen().has_value());
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ModeOf(path_), 0600u);

  std::string all;
  for (int m = 1; m <= kMoves; ++m) {
    const std::string part = ReadAll(path_ + "." + std::to_string(m));
    EXPECT_FALSE(part.empty()) << m;
    all += part;
  }
  all += ReadAll(path_);
  // Joining the moved files in move order and then the live one must reproduce the sink's sequence
  // exactly.
  EXPECT_EQ(all, sink->Joined());
  std::set<std::pair<std::string, int64_t>> seen;
  size_t start = 0;
  while (start < all.size()) {
    const size_t nl = all.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    const auto v = boost::json::parse(std::string_view(all).substr(start, nl - start));
    seen.emplace(std::string(v.at("principal").as_string()), v.at("latency_ms").as_int64());
    start = nl + 1;
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(log_.All(), "");
}

TEST_F(LoggerTest, ReopenFailureKeepsTheOpenFile) {
  auto l = Open(1, false);
  l->Write(Fixed(0));
  std::filesystem::rename(path_, path_ + ".1");
  std::filesystem::create_directory(path_);
  auto st = l->Reopen();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "open " + path_ + ": is a directory");
  // The failed Reopen left the old descriptor in use, so this line joins the first one in the
  // moved file.
  l->Write(Fixed(1));
  EXPECT_EQ(ReadAll(path_ + ".1").size(), 2 * FixedLineSize());
  ASSERT_TRUE(l->Close().has_value());
  EXPECT_FALSE(l->Reopen().has_value());
}

}  // namespace
}  // namespace halyx::audit
