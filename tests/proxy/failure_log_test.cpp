#include "proxy/failure_log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/log_capture.h"

namespace halyx::proxy {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kSec = 1000000000;

class FailureLogTest : public ::testing::Test {
 protected:
  FailureLog log_{{"fs", "git"}, 10s, [this] { return now_; }};
  int64_t now_ = 1000 * kSec;
  testsupport::LogCapture logs_;

  std::vector<std::string> warnings() const { return logs_.With("upstream request failed"); }
};

std::string Tail(const std::string& line) {
  return line.substr(line.find("WARN "));
}

TEST_F(FailureLogTest, FirstAtOnceThenOncePerIntervalWithCount) {
  log_.Record("fs", FailureKind::kUpstreamUnreachable, "connect: refused");
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(Tail(warnings()[0]),
            "WARN upstream request failed upstream=fs kind=upstream_unreachable count=1 "
            "err=\"connect: refused\"\n");

  // A burst within the interval writes nothing more.
  for (int i = 0; i < 50; ++i) {
    now_ += kSec / 10;
    log_.Record("fs", FailureKind::kUpstreamUnreachable, "connect: refused");
  }
  log_.Flush();
  EXPECT_EQ(warnings().size(), 1u);

  // Once the interval is over, the next failure logs the count since the previous line, itself
  // included, with its own error.
  now_ = 1010 * kSec;
  log_.Record("fs", FailureKind::kUpstreamUnreachable, "timeout");
  ASSERT_EQ(warnings().size(), 2u);
  EXPECT_EQ(Tail(warnings()[1]),
            "WARN upstream request failed upstream=fs kind=upstream_unreachable count=51 "
            "err=timeout\n");
  // Only failures count: an exact interval later nothing is written without one.
  now_ = 1020 * kSec;
  log_.Flush();
  EXPECT_EQ(warnings().size(), 2u);
}

TEST_F(FailureLogTest, FlushWritesWhatABurstLeftBehind) {
  log_.Record("git", FailureKind::kUpstreamRead, "read: reset");
  now_ += kSec;
  log_.Record("git", FailureKind::kUpstreamRead, "read: reset by peer");
  log_.Record("git", FailureKind::kUpstreamRead, "read: later");
  now_ += 8 * kSec;
  log_.Flush();  // still within the interval
  EXPECT_EQ(warnings().size(), 1u);
  now_ += kSec;
  log_.Flush();
  ASSERT_EQ(warnings().size(), 2u);
  // The flushed line carries the first error it stands for.
  EXPECT_EQ(Tail(warnings()[1]),
            "WARN upstream request failed upstream=git kind=upstream_read count=2 "
            "err=\"read: reset by peer\"\n");
  now_ += 20 * kSec;
  log_.Flush();
  EXPECT_EQ(warnings().size(), 2u);
}

TEST_F(FailureLogTest, UpstreamsAndKindsApartUnknownIgnored) {
  const FailureKind kinds[] = {FailureKind::kUpstreamUnreachable, FailureKind::kUpstreamInvalid,
                               FailureKind::kUpstreamTooLarge, FailureKind::kUpstreamRead,
                               FailureKind::kSSETruncated};
  for (const char* up : {"fs", "git", "nope"}) {
    for (FailureKind k : kinds) {
      log_.Record(up, k, "e");
      log_.Record(up, k, "e");
    }
  }
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 10u);
  for (const char* up : {"fs", "git"}) {
    for (FailureKind k : kinds) {
      EXPECT_EQ(logs_.Count(fmt::format("upstream={} kind={} count=1 ", up, FailureKindWord(k))),
                1)
          << up << " " << FailureKindWord(k);
      EXPECT_EQ(FailureKindOf(FailureKindWord(k)), k);
    }
  }
  EXPECT_FALSE(FailureKindOf("no_route"));
  EXPECT_FALSE(FailureKindOf(""));
}

TEST_F(FailureLogTest, ConcurrentFailuresAllCounted) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 1000; ++i) log_.Record("fs", FailureKind::kUpstreamUnreachable, "e");
    });
  }
  for (auto& th : threads) th.join();
  now_ += 10 * kSec;
  log_.Flush();
  ASSERT_EQ(warnings().size(), 2u);
  EXPECT_NE(warnings()[0].find(" count=1 "), std::string::npos);
  EXPECT_NE(warnings()[1].find(" count=3999 "), std::string::npos) << warnings()[1];
}

TEST_F(FailureLogTest, SecretsInErrorsMasked) {
  log_.Record("fs", FailureKind::kUpstreamUnreachable,
              "post \"https://bob:hunter2@up.example/mcp?token=abc\": connect: refused");
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0].find("hunter2"), std::string::npos) << warnings()[0];
  EXPECT_EQ(warnings()[0].find("abc"), std::string::npos) << warnings()[0];

  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {
           Case{"no url here", "no url here"},
           Case{"a://", "a://"},
           Case{"x http://u:p@h/a y", "x http://u:<redacted>@h/a y"},
           Case{"\"https://h/?key=k\" and redis://:pw@r:6379/0",
                "\"https://h/?key=<redacted>\" and redis://:<redacted>@r:6379/0"},
           Case{"://nothing before", "://nothing before"},
       }) {
    EXPECT_EQ(MaskURLsIn(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace halyx::proxy
