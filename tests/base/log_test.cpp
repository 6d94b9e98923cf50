/*
 * Checks log records in two ways. The formatters are called directly with a fixed time, so whole
 * text and JSON lines can be compared. The logging calls go through a test sink that collects
 * finished lines, which shows level filtering, format switching and behaviour under several
 * threads. Level, format, sink, debug switch and time zone outlive a single test, so the fixture
 * sets them back after each one.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace halyx::base::log {
namespace {

constexpr int64_t kSec = 1000000000;
// The quarter second appears as .250 in JSON and in time values, while the text prefix stops at
// whole seconds.
const Time kNow = Time::FromUnixNanos(1797298848 * kSec + 250000000);  // 2026-12-15T01:40:48.25Z

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetZone("UTC"); }
  void TearDown() override {
    // The sinks below refer to a vector local to the test, which is gone by now, so nothing may
    // log before the sink is removed here.
    SetSinkForTest(nullptr);
    EnableDebugForTest(false);
    SetLevel(Level::kInfo);
    SetFormat(Format::kText);
    SetZone("UTC");
  }
  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    // Setting the variable is not enough, since localtime_r need not read TZ again; tzset makes
    // the change take effect.
    tzset();
  }
};

TEST_F(LogTest, LineFormat) {
  EXPECT_EQ(FormatLine(kNow, Level::kInfo, "config load",
                       {{"path", "/etc/halyx/halyx.yaml"}, {"err", base::Error("read config: boom")}}),
            "2026/12/15 01:40:48 INFO config load path=/etc/halyx/halyx.yaml err=\"read config: boom\"\n");
  EXPECT_EQ(FormatLine(kNow, Level::kWarn, "reload failed", {}), "2026/12/15 01:40:48 WARN reload failed\n");
  EXPECT_EQ(FormatLine(kNow, Level::kError, "x", {}), "2026/12/15 01:40:48 ERROR x\n");
  EXPECT_EQ(FormatLine(kNow, Level::kDebug, "x", {}), "2026/12/15 01:40:48 DEBUG x\n");
  // A message that already ends in a newline gets no second one.
  EXPECT_EQ(FormatLine(kNow, Level::kInfo, "ends\n", {}), "2026/12/15 01:40:48 INFO ends\n");
}

TEST_F(LogTest, LocalTimeZone) {
  // POSIX counts TZ offsets westward, so minus nine means east of UTC and 01:40 becomes 10:40.
  SetZone("UTC-9");  // nine hours east, without needing the zone database
  EXPECT_EQ(FormatLine(kNow, Level::kInfo, "m", {}), "2026/12/15 10:40:48 INFO m\n");
}

TEST_F(LogTest, ValueQuoting) {
  struct Case {
    Attr attr;
    const char* want;
  };
  // A value is quoted when it is empty or holds a space, an equals sign, a quote, a tab or
  // newline, a no-break space, U+FFFD or a bad byte. A backslash alone does not cause quoting and
  // then stays single. Floats switch to an exponent of at least two digits below 1e-4 and from 1e6
  // on: 123456 stays plain, 1e6 is 1e+06. The last time is 22:04:05 UTC shown seven hours west,
  // with its nanoseconds cut to .123.
  const Case cases[] = {
      {{"k", "plain"}, "k=plain"},
      {{"k", ""}, R"(k="")"},
      {{"k", "two words"}, R"(k="two words")"},
      {{"k", "a=b"}, R"(k="a=b")"},
      {{"k", "say \"hi\""}, R"(k="say \"hi\"")"},
      {{"k", "tab\there"}, R"(k="tab\there")"},
      {{"k", "nl\n"}, R"(k="nl\n")"},
      {{"k", "back\\slash"}, R"(k=back\slash)"},
      {{"k", "<&>"}, "k=<&>"},
      {{"k", "\x7f"}, "k=\x7f"},
      {{"k", "caf\xC3\xA9"}, "k=caf\xC3\xA9"},
      {{"k", "nb\xC2\xA0sp"}, R"(k="nb\u00a0sp")"},
      {{"k", "\xEF\xBF\xBD"}, "k=\"\xEF\xBF\xBD\""},
      {{"k", "bad\xff"}, R"(k="bad\xff")"},
      {{"a key", 1}, R"("a key"=1)"},
      {{"n", -42}, "n=-42"},
      {{"u", 18446744073709551615ULL}, "u=18446744073709551615"},
      {{"b", true}, "b=true"},
      {{"b", false}, "b=false"},
      {{"f", 0.5}, "f=0.5"},
      {{"f", 0.0}, "f=0"},
      {{"f", 123456.0}, "f=123456"},
      {{"f", 1e6}, "f=1e+06"},
      {{"f", 1234567.0}, "f=1.234567e+06"},
      {{"f", 0.0001}, "f=0.0001"},
      {{"f", 0.00001}, "f=1e-05"},
      {{"f", -2.5e-10}, "f=-2.5e-10"},
      {{"f", 1e21}, "f=1e+21"},
      {{"d", std::chrono::milliseconds(1500)}, "d=1.5s"},
      {{"d", std::chrono::microseconds(3)}, "d=3\xC2\xB5s"},
      {{"d", Duration(0)}, "d=0s"},
      {{"t", kNow}, "t=2026-12-15T01:40:48.250Z"},
      {{"t", Time{1136239445 * kSec + 123456789, -7 * 3600}}, "t=2006-01-02T15:04:05.123-07:00"},
  };
  for (const auto& c : cases) {
    std::string line = FormatLine(kNow, Level::kInfo, "m", {c.attr});
    EXPECT_EQ(line, std::string("2026/12/15 01:40:48 INFO m ") + c.want + "\n");
  }
}

TEST_F(LogTest, SinkAndDebugGate) {
  std::vector<std::string> lines;
  // The sink gets a view, so its text is copied into the vector to remain valid after the call.
  SetSinkForTest([&](std::string_view line) { lines.emplace_back(line); });
  Debug("hidden", {{"k", 1}});
  Info("shown", {{"k", 1}});
  EnableDebugForTest(true);
  Debug("now shown");
  Warn("w");
  Error("e", {{"err", "x y"}});
  // Five calls give four lines, because the first Debug comes before debug output is enabled.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find(" INFO shown k=1\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" DEBUG now shown\n"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" WARN w\n"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(" ERROR e err=\"x y\"\n"), std::string::npos) << lines[3];
  // The real clock cannot be predicted, so only the length is compared; this works because the
  // time prefix has a fixed width.
  EXPECT_EQ(lines[0].size(), std::string("2026/12/15 01:40:48 INFO shown k=1\n").size());
}

TEST_F(LogTest, JSONLine) {
  // Attributes follow time, level and msg in the order given, and numbers stay unquoted. The line
  // end is a separate literal because a raw string would keep \n as two characters.
  EXPECT_EQ(FormatJSONLine(kNow, Level::kWarn, "upstream request failed",
                           {{"upstream", "fs"}, {"count", 3}, {"err", base::Error("dial: refused")}}),
            R"({"time":"2026-12-15T01:40:48.250Z","level":"WARN","msg":"upstream request failed",)"
            R"("upstream":"fs","count":3,"err":"dial: refused"})"
            "\n");
  // The JSON time is local too, with the offset written out; at UTC it is Z.
  SetZone("UTC-9");
  EXPECT_EQ(FormatJSONLine(kNow, Level::kInfo, "m", {}),
            R"({"time":"2026-12-15T10:40:48.250+09:00","level":"INFO","msg":"m"})"
            "\n");
}

TEST_F(LogTest, JSONValues) {
  struct Case {
    Attr attr;
    const char* want;
  };
  const Case cases[] = {
      {{"k", "plain"}, R"("k":"plain")"},
      {{"k", ""}, R"("k":"")"},
      {{"k", "say \"hi\" \\ there"}, R"("k":"say \"hi\" \\ there")"},
      {{"k", "nl\n\ttab\x01"}, R"("k":"nl\n\ttab\u0001")"},
      {{"k", "<&>"}, R"("k":"\u003c\u0026\u003e")"},
      {{"k", "caf\xC3\xA9"}, "\"k\":\"caf\xC3\xA9\""},
      {{"k", "bad\xff"}, R"("k":"bad\ufffd")"},
      {{"a \"key\"", 1}, R"("a \"key\"":1)"},
      {{"n", -42}, R"("n":-42)"},
      {{"u", 18446744073709551615ULL}, R"("u":18446744073709551615)"},
      {{"b", true}, R"("b":true)"},
      {{"f", 0.5}, R"("f":0.5)"},
      {{"f", 1e21}, R"("f":1e+21)"},
      {{"f", std::numeric_limits<double>::infinity()}, R"("f":"+Inf")"},
      {{"d", std::chrono::milliseconds(1500)}, R"("d":"1.5s")"},
      {{"t", kNow}, R"("t":"2026-12-15T01:40:48.250Z")"},
      {{"err", base::Error("read config: \"x\"")}, R"("err":"read config: \"x\"")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatJSONLine(kNow, Level::kInfo, "m", {c.attr}),
              std::string(R"({"time":"2026-12-15T01:40:48.250Z","level":"INFO","msg":"m",)") +
                  c.want + "}\n");
  }
  // The message is escaped like any string, and a trailing newline stays inside it.
  EXPECT_EQ(FormatJSONLine(kNow, Level::kError, "a\"b\n", {}),
            R"({"time":"2026-12-15T01:40:48.250Z","level":"ERROR","msg":"a\"b\n"})"
            "\n");
}

TEST_F(LogTest, LevelWordsAndFormatWords) {
  EXPECT_EQ(ParseLevel("debug"), Level::kDebug);
  EXPECT_EQ(ParseLevel("info"), Level::kInfo);
  EXPECT_EQ(ParseLevel("warn"), Level::kWarn);
  EXPECT_EQ(ParseLevel("error"), Level::kError);
  EXPECT_EQ(ParseFormat("text"), Format::kText);
  EXPECT_EQ(ParseFormat("json"), Format::kJSON);
  // Only the exact lower-case words are accepted: other case, longer forms and the empty string
  // give no value.
  for (const char* bad : {"", "INFO", "warning", "trace"}) EXPECT_FALSE(ParseLevel(bad)) << bad;
  for (const char* bad : {"", "JSON", "logfmt"}) EXPECT_FALSE(ParseFormat(bad)) << bad;
}

TEST_F(LogTest, LevelFilterAndSwap) {
  std::vector<std::string> lines;
  SetSinkForTest([&](std::string_view line) { lines.emplace_back(line); });
  auto logAll = [] {
    Debug("d");
    Info("i");
    Warn("w");
    Error("e");
  };
  const struct {
    Level level;
    std::vector<std::string> words;
  } cases[] = {
      {Level::kDebug, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {Level::kInfo, {"INFO", "WARN", "ERROR"}},
      {Level::kWarn, {"WARN", "ERROR"}},
      {Level::kError, {"ERROR"}},
  };
  for (const auto& c : cases) {
    // The vector is shared by all rounds, so it is emptied before each level is tried.
    lines.clear();
    SetLevel(c.level);
    EXPECT_EQ(CurrentLevel(), c.level);
    logAll();
    ASSERT_EQ(lines.size(), c.words.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      // The spaces around the word make it match as a whole field and not as part of another word.
      EXPECT_NE(lines[i].find(" " + c.words[i] + " "), std::string::npos) << lines[i];
    }
  }
  // The format swaps between records; the text line stays as it was.
  lines.clear();
  SetLevel(Level::kInfo);
  Info("before", {{"k", "a b"}});
  SetFormat(Format::kJSON);
  Info("after", {{"k", "a b"}});
  SetFormat(Format::kText);
  Info("again");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" INFO before k=\"a b\"\n"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].front(), '{');
  // The value with a space needs no extra quoting rule in JSON, and the closing brace shows that
  // the attribute is the last member.
  EXPECT_NE(lines[1].find(R"("level":"INFO","msg":"after","k":"a b"})"), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(" INFO again\n"), std::string::npos) << lines[2];
}

TEST_F(LogTest, ConcurrentRecordsStayWhole) {
  std::vector<std::string> lines;
  // The vector has no lock of its own, so the test relies on the log calling the sink for one
  // record at a time.
  SetSinkForTest([&](std::string_view line) { lines.emplace_back(line); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, because the loop changes t while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Info("tick", {{"thread", t}, {"i", i}});
    });
  }
  // All threads must have finished before the lines are read; 4 threads with 200 records each give
  // 800.
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.back(), '\n');
    // The first newline must be the last character, so two records run together in one line would
    // fail here.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

}  // namespace
}  // namespace halyx::base::log
