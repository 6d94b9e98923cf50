// The audit log readers (tail, stats, follow) and policy replay, run through the real binary over
// files written by the test: damaged lines, over-long lines, gzip input cut short, rotation while
// following, and a large file read in constant memory.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using halyx::testsupport::ChildProcess;
using halyx::testsupport::ProcessOptions;
using halyx::testsupport::ProcessResult;
using halyx::testsupport::RunProcess;

// The limit, 1,048,576 bytes, counts the line without its line feed: OverlongLineIsSkippedNotFatal
// expects a line of exactly this size to be read and one a byte longer to be counted as
// unparseable.
constexpr size_t kMaxLine = 1 << 20;

// GoogleTest builds a new fixture object for each test, so the files that file(), gzfile() and
// config() write land in a directory of that test's own and names can be reused between tests.
class AuditCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment variable wins; the path compiled in is a fallback for when it is unset.
    const char* bin = std::getenv("HALYX_BINARY");
#ifdef HALYX_DEFAULT_BINARY
    if (bin == nullptr) bin = HALYX_DEFAULT_BINARY;
#endif
    // The skip returns from SetUp at once, so dir_ stays empty, and TearDown still runs
    // afterwards.
    if (bin == nullptr) GTEST_SKIP() << "HALYX_BINARY is not set";
    binary_ = bin;
    // mkdtemp writes the chosen name over the X characters, so it needs a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/halyx-audit-cmd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // dir_ is empty when SetUp skipped or failed before the directory was made; then there is
    // nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Writes `text` byte for byte and returns the full path. A second call with the same name
  // replaces the earlier content, which the loops over one.jsonl and cut.jsonl.gz rely on.
  std::string file(std::string_view name, std::string_view text) {
    fs::path p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a child process can open the file.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  // gzip members, each holding one of `parts`, cut to `keep` bytes in all (npos: whole).
  std::string gzfile(std::string_view name, const std::vector<std::string>& parts,
                     size_t keep = std::string::npos) {
    std::string all;
    for (const auto& part : parts) {
      z_stream zs{};
      // Window bits of 15 plus 16 make zlib write a gzip header and trailer instead of its own
      // zlib wrapper.
      EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                             Z_DEFAULT_STRATEGY),
                Z_OK);
      // deflateBound gives the worst-case output size, so the single deflate call with Z_FINISH
      // below has room to end the stream and return Z_STREAM_END.
      std::string out(deflateBound(&zs, part.size()) + 64, '\0');
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
      zs.avail_in = static_cast<uInt>(part.size());
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
      // The buffer was sized for the worst case; the unused tail must go, or zero bytes would
      // stand between this member and the next.
      out.resize(zs.total_out);
      deflateEnd(&zs);
      // Gzip members written one after another form a valid gzip file, so plain joining is enough.
      all += out;
    }
    // resize would pad with zero bytes if `keep` were larger than the file, so callers must pass a
    // smaller value; GzipInput derives its cuts from the measured full size.
    if (keep != std::string::npos) all.resize(keep);
    return file(name, all);
  }

  // `policy` is pasted directly below the `policy:` key, so it must bring its own indentation of
  // at least two spaces and its final line feed. The file name is fixed: a second call in one test
  // replaces the first configuration.
  std::string config(std::string_view policy) {
    return file("halyx.yaml", "listen: \"127.0.0.1:7332\"\naudit:\n  path: " +
                                  (dir_ / "gw-audit.log").string() + "\npolicy:\n" +
                                  std::string(policy));
  }

  // Runs the binary to its end. Only a timeout fails the test here; a non-zero exit status is an
  // expected result in many cases and is left to the caller to check.
  ProcessResult run(std::vector<std::string> args, const ProcessOptions& opts = {}) {
    ProcessResult r = RunProcess(binary_, args, opts);
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  std::string binary_;
  // Set only after mkdtemp succeeds, so a non-empty value means there is a directory to delete.
  fs::path dir_;
};

// A record stamped `ago` before now.
std::string recent(std::chrono::seconds ago, std::string_view rest) {
  // `rest` is pasted in as raw JSON members, without outer braces, so quoting is up to the caller.
  // The time comes from the clock at the moment of the call, which places the record inside or
  // outside a --since window when the binary runs soon after.
  auto t = halyx::base::Now().Add(-ago);
  return fmt::format(R"({{"event_id":"e","ts":"{}",{}}})", halyx::base::FormatRFC3339Nano(t),
                     rest) +
         "\n";
}

// kL1 to kL4 are input records and kP1 to kP4 the text lines that tail prints for them, so a
// change to one needs its partner changed too. This one has a fraction of a second, which the text
// form drops.
const std::string kL1 =
    R"({"event_id":"a","ts":"2025-03-01T12:00:00.123456789Z","method":"tools/call","tool_name":"fs_read","action":"allow","latency_ms":1})";
// The offset +02:00 must come out as written, not converted to UTC.
const std::string kL2 =
    R"({"ts":"2025-03-01T12:00:01+02:00","method":"tools/call","tool_name":"exec_shell","action":"deny","rule_id":"block-shell"})";
// With neither time nor tool, both columns show "-".
const std::string kL3 = R"({"method":"tools/list","action":"allow"})";
// Keys in other letter cases, "Tool" in place of "tool_name" and an unknown nested member: the
// record must still be read like the others.
const std::string kL4 =
    R"({"TIMESTAMP":"2025-03-01T12:00:02Z","Tool":"x","ACTION":"deny","rule_id":"r2","method":"tools/call","extra":[1,{"a":2}]})";
// The action is padded to 8 characters and method and tool to 20, each followed by a space. The
// rule comes last without padding; when there is none nothing replaces it, so the line ends in
// spaces: "fs_read" is followed by 13 for padding and 1 as separator.
const std::string kP1 = "2025-03-01T12:00:00Z allow    tools/call           fs_read              \n";
const std::string kP2 =
    "2025-03-01T12:00:01+02:00 deny     tools/call           exec_shell           block-shell\n";
const std::string kP3 = "- allow    tools/list           -                    \n";
const std::string kP4 = "2025-03-01T12:00:02Z deny     tools/call           x                    r2\n";

// Good lines mixed with a line that is not JSON, a blank line, a string where a record belongs,
// a "timestamp" that is not RFC 3339, a number where a string belongs, and a truncated last line.
std::string mixedLog() {
  // Six lines count as unparseable, the blank one included: not JSON, blank, a bare string, the
  // bad "timestamp", the numeric action and the truncated end. kL4 ends in a carriage return and
  // line feed, and --json must print it without the carriage return.
  return kL1 + "\n" + "not json at all\n" + kL2 + "\n" + "\n" + "\"just a string\"\n" + kL3 +
         "\n" + R"({"timestamp":"yesterday","method":"x"})" + "\n" + kL4 + "\r\n" +
         R"({"method":"tools/call","action":5})" + "\n" + R"({"ts":"2025-03-01T12:00:03Z","met)";
}

TEST_F(AuditCmd, TailFiltersAndFormats) {
  const std::string log = file("audit.jsonl", mixedLog());
  struct Case {
    std::vector<std::string> flags;
    std::string out;
  };
  // Filters combine, and -n counts the records that pass them: "-n 2 --action deny" gives kL2 and
  // kL4, although the last two readable records are kL3 and kL4. Zero lifts the limit for both -n
  // and --since. With --json the input line is echoed as it stood, not encoded anew.
  const std::vector<Case> cases = {
      {{}, kP1 + kP2 + kP3 + kP4},
      {{"--json", "--action", "deny"}, kL2 + "\n" + kL4 + "\n"},
      {{"--tool", "fs_read"}, kP1},
      {{"--tool", "x", "--method", "tools/call"}, kP4},
      {{"--method", "tools/list", "--json"}, kL3 + "\n"},
      {{"--since", "1h"}, kP3},  // timed records are old; one without a time always passes
      {{"--since", "0"}, kP1 + kP2 + kP3 + kP4},
      {{"-n", "2"}, kP3 + kP4},
      {{"-n", "1", "--json"}, kL4 + "\n"},
      {{"-n=1", "--action", "deny"}, kP4},
      {{"-n", "2", "--json", "--action", "deny"}, kL2 + "\n" + kL4 + "\n"},
      {{"-n", "99"}, kP1 + kP2 + kP3 + kP4},
      {{"-n", "0"}, kP1 + kP2 + kP3 + kP4},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"audit", "tail", "--path", log};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run(args);
    const std::string label = fmt::format("{}", fmt::join(c.flags, " "));
    EXPECT_EQ(r.status, 0) << label << r.err;
    EXPECT_EQ(r.out, c.out) << label;
    // The count is six for every flag set, because damaged lines are counted whatever the filters
    // or -n leave out.
    EXPECT_EQ(r.err, "warning: 6 unparseable lines skipped\n") << label;
  }
}

// How one line is read: the writer's plain lines and everything else a decoder meets. Padding
// counts characters, not bytes.
TEST_F(AuditCmd, LineDecoding) {
  struct Case {
    std::string line;
    std::string out;  // empty: unparseable
  };
  // Rules fixed by the accepted lines: of two keys that differ only in case the later wins, null
  // counts as absent, nested members are not looked at, and an empty "tool" gives way to
  // "tool_name". An invalid "ts" merely shows as "-", while an invalid "timestamp" rejects the
  // line. In the padding case "outil-é" is 7 characters but 8 bytes, so 13 spaces fill the column
  // to 20 and one more separates.
  const std::vector<Case> cases = {
      {R"({"method":"m","tool_name":"a\u003cb","action":"allow"})",
       "- allow    m                    a<b                  \n"},
      {R"( { "method" : "m" , "tool_name" : "outil-é" , "latency_ms" : -1.5e3 , "x" : true } )",
       "- -        m                    outil-é" + std::string(14, ' ') + "\n"},
      {R"({"action":"allow","ACTION":"deny","Method":"m","rule_id":null})",
       "- deny     m                    -                    \n"},
      {R"({"method":"m","extra":{"action":"deny"},"list":[1,"x",null]})",
       "- -        m                    -                    \n"},
      {R"({"method":"m","tool":"","tool_name":"fallback"})",
       "- -        m                    fallback             \n"},
      {R"({"method":"m","ts":"2025-03-01T12:00:00.999999999-07:00"})",
       "2025-03-01T12:00:00-07:00 -        m                    -                    \n"},
      {R"({"method":"m","ts":"not a time"})", "- -        m                    -                    \n"},
      {R"({})", "- -        -                    -                    \n"},
      {R"({"method":"m","latency_ms":01})", ""},
      {R"({"method":"m",})", ""},
      {R"({"method":"m"} x)", ""},
      {R"({"method":"m","action":true})", ""},
      {R"({"method":"m","action":["deny"]})", ""},
      {R"({"method":"m","timestamp":"2025-03-01"})", ""},
      {R"({"method":"m","timestamp":5})", ""},
      {R"(["method","m"])", ""},
      {R"({"method":"m)", ""},
      {"{\"method\":\"a\tb\"}", ""},
  };
  for (const auto& c : cases) {
    // Each line gets a file and a process to itself, so a warning count of 1 can only come from
    // the line under test.
    auto r = run({"audit", "tail", "--path", file("one.jsonl", c.line + "\n")});
    EXPECT_EQ(r.status, 0) << c.line;
    EXPECT_EQ(r.out, c.out) << c.line;
    // A line is either printed or counted, never both, and an unparseable one leaves the exit
    // status at 0.
    EXPECT_EQ(r.err, c.out.empty() ? "warning: 1 unparseable lines skipped\n" : "") << c.line;
  }
}

TEST_F(AuditCmd, UsageAndOpenErrors) {
  const std::string missing = (dir_ / "missing.jsonl").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 64 marks a command line that could not be understood, status 1 a file that could not be
  // opened.
  const std::vector<Case> cases = {
      {{"audit", "tail", "--since", "soon"}, 64,
       "halyx audit tail: invalid value \"soon\" for flag -since: parse error\n"},
      {{"audit", "tail", "-n", "-1"}, 64, "halyx audit tail: -n must be 0 or more, not -1\n"},
      {{"audit", "stats", "--bogus"}, 64,
       "halyx audit stats: flag provided but not defined: -bogus\n"},
      {{"audit", "follow", "--path"}, 64, "halyx audit follow: flag needs an argument: -path\n"},
      {{"audit", "tail", "--path", missing}, 1,
       "halyx audit tail: open " + missing + ": no such file or directory\n"},
      {{"audit", "stats", "--path", missing}, 1,
       "halyx audit stats: open " + missing + ": no such file or directory\n"},
      {{"audit", "follow", "--path", missing}, 1,
       "halyx audit follow: open " + missing + ": no such file or directory\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << " " << c.args[2];
    EXPECT_EQ(r.out, "");
    if (c.status == 64) {
      // "halyx audit " is 12 characters, so the search for a colon starts at the subcommand. For
      // the first case the compared prefix is "halyx audit tail:"; the wording after it is not
      // compared for usage errors.
      EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.find(':', 12) + 1))) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// A line over the limit is one unparseable line; the lines around it are still read. A line of
// exactly the limit is a line like any other.
TEST_F(AuditCmd, OverlongLineIsSkippedNotFatal) {
  const std::string head = R"({"method":"tools/call","action":"allow","tool_name":")";
  const std::string tail = R"("})";
  // The filler makes up the difference, so head, filler and tail together are exactly kMaxLine
  // bytes; the next line is built the same way with one byte more.
  const std::string atLimit = head + std::string(kMaxLine - head.size() - tail.size(), 'a') + tail;
  const std::string overLimit =
      head + std::string(kMaxLine + 1 - head.size() - tail.size(), 'b') + tail;
  ASSERT_EQ(atLimit.size(), kMaxLine);
  const std::string before = recent(std::chrono::seconds(5), R"("method":"tools/call","tool_name":"t1","action":"allow")");
  const std::string after = recent(std::chrono::seconds(4), R"("method":"tools/call","tool_name":"t2","action":"deny")");
  const std::string log = file("audit.jsonl", before + overLimit + "\n" + atLimit + "\n" + after);

  auto r = run({"audit", "tail", "--json", "--path", log});
  EXPECT_EQ(r.status, 0) << r.err;
  // The over-long line leaves no trace in the output, and the reader picks up again at the very
  // next line.
  EXPECT_EQ(r.out, before + atLimit + "\n" + after);
  EXPECT_EQ(r.err, "warning: 1 unparseable lines skipped\n");

  r = run({"audit", "stats", "--json", "--path", log});
  EXPECT_EQ(r.status, 0) << r.err;
  // The three are `before`, `atLimit` and `after`. `atLimit` has no time, yet it counts within the
  // window; the over-long line does not count.
  EXPECT_NE(r.out.find("\"total\": 3"), std::string::npos) << r.out;

  // Over-long as the last line, without a line feed.
  const std::string last = file("last.jsonl", before + overLimit);
  r = run({"audit", "tail", "--json", "--path", last});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, before);
  EXPECT_EQ(r.err, "warning: 1 unparseable lines skipped\n");

  const std::string cfg = config("  rules: []\n");
  r = run({"policy", "replay", "--json", "--config", cfg, "--audit", log});
  // Replay exits with 1 when at least one action differs. With no rules the default lets the call
  // from `after` through, where the record says deny.
  EXPECT_EQ(r.status, 1) << r.err;  // the recorded deny is now allowed
  // Unlike in stats, the total here includes the unparseable line: 3 replayed and 1 skipped.
  EXPECT_NE(r.out.find("\"total\": 4"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"unparseable\": 1"), std::string::npos) << r.out;
}

// Rotated logs are gzip files: they read like plain ones, also as several joined members; one
// cut short is a read failure, reported after the lines that could be read.
TEST_F(AuditCmd, GzipInput) {
  std::string body;
  for (int i = 0; i < 2000; ++i) {
    body += recent(std::chrono::seconds(10),
                   fmt::format(R"("method":"tools/call","tool_name":"t{}","action":"allow")", i % 7));
  }
  // The split is by byte count and not at a line feed, so a record may begin in one gzip member
  // and end in the next.
  const std::string half = body.substr(0, body.size() / 2);
  const std::string whole = gzfile("whole.jsonl.gz", {half, body.substr(half.size())});
  auto r = run({"audit", "tail", "--json", "--path", whole});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, body);
  EXPECT_EQ(r.err, "");

  // Compressing the same body again gives the same size, so this measures where the cuts below
  // fall.
  const size_t full = fs::file_size(gzfile("one.jsonl.gz", {body}));
  // Three places to stop: inside the 8-byte gzip trailer, with the compressed data complete; in
  // the middle of the data; and inside the 10-byte header, before any data.
  for (size_t keep : {full - 4, full / 2, size_t{5}}) {
    const std::string cut = gzfile("cut.jsonl.gz", {body}, keep);
    r = run({"audit", "tail", "--json", "--path", cut});
    // tail prints as it reads, so it reports the failure with status 74 after partial output.
    // stats and replay build a summary first, and on a read failure print none and exit with 1.
    EXPECT_EQ(r.status, 74) << keep;
    EXPECT_EQ(r.err, "halyx audit tail: scan: unexpected EOF\n") << keep;
    // What was printed must be an unaltered beginning of the body; an empty output also passes, as
    // when only 5 bytes remain.
    EXPECT_TRUE(body.starts_with(r.out)) << keep;

    r = run({"audit", "stats", "--path", cut});
    EXPECT_EQ(r.status, 1) << keep;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "halyx audit stats: unexpected EOF\n") << keep;

    r = run({"policy", "replay", "--config", config("  rules: []\n"), "--audit", cut});
    EXPECT_EQ(r.status, 1) << keep;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "halyx policy replay: unexpected EOF\n") << keep;
  }

  // A directory opens but cannot be read.
  r = run({"audit", "tail", "--path", dir_.string()});
  EXPECT_EQ(r.status, 74);
  EXPECT_EQ(r.err, "halyx audit tail: scan: read " + dir_.string() + ": is a directory\n");
}

TEST_F(AuditCmd, StatsTextAndJSON) {
  std::string log;
  // Twelve tools, t00 used 13 times down to t11 used twice; t10 and t11 fall off the top ten.
  // tie-a and tie-b are used equally and appear in name order.
  int total = 0;
  // The inner loop runs 13 - i times, so the tools are used 13, 12, down to 2 times, 90 records in
  // all, each allowed.
  for (int i = 0; i < 12; ++i) {
    for (int n = 0; n < 13 - i; ++n, ++total) {
      log += recent(std::chrono::seconds(30),
                    fmt::format(R"("method":"tools/call","tool_name":"t{:02}","action":"allow")", i));
    }
  }
  for (const char* t : {"tie-b", "tie-a"}) {
    for (int n = 0; n < 2; ++n, ++total) {
      log += recent(std::chrono::seconds(20),
                    fmt::format(R"("method":"tools/call","tool_name":"{}","action":"deny")", t));
    }
  }
  // This record names its tool under "tool", and it must be added to the same t00 entry: 13 + 1 =
  // 14. Its action also counts as a denial, which puts t00 in the denied list with 1.
  log += recent(std::chrono::seconds(10),
                R"("method":"tools/call","tool":"t00","action":"rate_limit_blocked")");
  log += R"({"method":"ping"})" "\n";  // no time and no action: counted as "-"
  // Far outside the default window of one hour, so it appears in no count.
  log += R"({"ts":"2020-01-01T00:00:00Z","method":"tools/call","tool_name":"old","action":"deny"})" "\n";
  log += "garbage\n";
  // Adds the rate-limited record and the ping; the old record and the garbage line stay out. 90 +
  // 4 + 2 = 96.
  total += 2;
  const std::string path = file("audit.jsonl", log);

  auto r = run({"audit", "stats", "--path", path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string want = "window:     last 1h0m0s\n";
  // 96 records over 60 minutes print as 1.60/min.
  want += fmt::format("total:      {} records  ({:.2f}/min)\n", total, total / 60.0);
  want += "by action:\n";
  want += fmt::format("  {:<20} {}\n", "allow", 90);
  want += fmt::format("  {:<20} {}\n", "deny", 4);
  // "-" and "rate_limit_blocked" both have 1, and equal counts are ordered by name.
  want += fmt::format("  {:<20} {}\n", "-", 1);
  want += fmt::format("  {:<20} {}\n", "rate_limit_blocked", 1);
  want += "top tools:\n";
  want += fmt::format("  {:<30} {}\n", "t00", 14);
  // t01 has 12 uses and t09 has 4. The tenth place ends the list, so t10 with 3 is left out.
  for (int i = 1; i < 10; ++i) want += fmt::format("  {:<30} {}\n", fmt::format("t{:02}", i), 13 - i);
  want += "top denied tools:\n";
  want += fmt::format("  {:<30} {}\n", "tie-a", 2);
  want += fmt::format("  {:<30} {}\n", "tie-b", 2);
  want += fmt::format("  {:<30} {}\n", "t00", 1);
  EXPECT_EQ(r.out, want);
  // The garbage line raises no warning here, unlike in tail.
  EXPECT_EQ(r.err, "");

  const std::string small = file("small.jsonl",
      recent(std::chrono::seconds(5), R"("method":"tools/call","tool_name":"a","action":"deny")") +
      recent(std::chrono::seconds(5), R"("method":"tools/list","action":"allow")"));
  // Two records in a window of 4 minutes give 0.5 per minute. The tools/list record has no tool
  // and so adds to the actions but not to the tool lists.
  r = run({"audit", "stats", "--json", "--since", "4m", "--path", small});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({
  "actions": {
    "allow": 1,
    "deny": 1
  },
  "per_minute": 0.5,
  "top_deny_tools": [
    {
      "key": "a",
      "count": 1
    }
  ],
  "top_tools": [
    {
      "key": "a",
      "count": 1
    }
  ],
  "total": 2,
  "window": "4m0s"
}
)");

  // A window of no length (or a negative one) has no rate: zero, never NaN or infinity.
  for (const char* since : {"0s", "-5m"}) {
    // For stats a zero window holds nothing, whereas for tail --since 0 means no limit. Both
    // records are 5 seconds old, so neither falls inside.
    r = run({"audit", "stats", "--json", "--since", since, "--path", small});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"per_minute\": 0,"), std::string::npos) << since << r.out;
    EXPECT_NE(r.out.find("\"top_tools\": [],"), std::string::npos) << since << r.out;
    r = run({"audit", "stats", "--since", since, "--path", small});
    EXPECT_NE(r.out.find("total:      0 records  (0.00/min)\n"), std::string::npos) << r.out;
  }
}

// A file far larger than any buffer streams through in constant memory.
TEST_F(AuditCmd, LargeFileConstantMemory) {
  const std::string path = (dir_ / "big.jsonl").string();
  {
    // The inner scope closes the stream, so the file is complete on disk before its size is read
    // and the child opens it.
    std::ofstream out(path, std::ios::binary);
    std::string chunk;
    // One chunk of 4,096 records is built and then written repeatedly until at least 256 MiB are
    // on disk, which avoids formatting each record anew.
    for (int i = 0; i < 4096; ++i) {
      chunk += recent(std::chrono::seconds(60),
                      fmt::format(R"("session_id":"s{}","principal":"key:k1","method":"tools/call","tool_name":"tool{}","direction":"client_to_server","action":"{}","rule_id":"r{}","auth_key_id":"k1","auth_result":"ok","latency_ms":12)",
                                  i % 50, i % 37, i % 5 == 0 ? "deny" : "allow", i % 3));
    }
    const size_t target = size_t{256} << 20;
    for (size_t written = 0; written < target; written += chunk.size()) out << chunk;
  }
  const auto size = fs::file_size(path);
  auto t0 = std::chrono::steady_clock::now();
  // The sanitizer's quarantine of freed blocks would otherwise grow to hundreds of MiB by itself.
  ProcessOptions opts;
  opts.timeout = std::chrono::minutes(5);
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options already set in the environment are kept, and the quarantine limit is joined on after a
  // colon.
  opts.env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                     ":quarantine_size_mb=4");
  // The sanitizer runtime alone takes about 100 MiB; what counts is the growth over a tiny file.
  auto r = run({"audit", "stats", "--path", file("tiny.jsonl", "{}\n")}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  rusage ru{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &ru), 0);
  // The baseline has to be read before the large run, since this maximum never goes down.
  const long baseline = ru.ru_maxrss;
  // Restarted here so that the speed covers the large run alone.
  t0 = std::chrono::steady_clock::now();
  r = run({"audit", "stats", "--json", "--path", path}, opts);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"deny\": "), std::string::npos);
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &ru), 0);
  // ru_maxrss is in KiB and the largest of any child so far.
  EXPECT_LT(ru.ru_maxrss - baseline, 24 * 1024) << "max RSS KiB " << ru.ru_maxrss << " over "
                                                << baseline;
  // Recorded in the test report in units of a million bytes; no limit is set on the speed.
  RecordProperty("stats_mb_per_s", static_cast<int>(static_cast<double>(size) / 1e6 / secs));
}

TEST_F(AuditCmd, FollowAcrossRotationAndTruncation) {
  const std::string path = file("audit.jsonl", R"({"method":"old","action":"allow"})" "\n");
  ChildProcess follow(binary_, {"audit", "follow", "--json", "--path", path});
  ASSERT_EQ(follow.StartError(), "");
  // Opens the path afresh on each call, so after a rename the next call creates a new file instead
  // of writing to the renamed one.
  auto append = [&](const std::string& p, const std::string& line) {
    std::ofstream(p, std::ios::binary | std::ios::app) << line << "\n";
  };
  // Polls for up to 300 times 20 ms, about 6 seconds, and returns false at the end, so callers
  // must assert on the result.
  auto waitOut = [&](const std::string& text) {
    for (int i = 0; i < 300; ++i) {
      if (follow.Stdout().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  // Until follow has positioned itself nothing it prints is promised; sync lines tell when it has.
  std::string sync;
  // Each sync line has its own number, and up to ten waits of 30 ms follow it. The first one
  // echoed back shows that follow is reading new lines; the whole loop gives up after about 30
  // seconds.
  for (int i = 0; i < 100 && sync.empty(); ++i) {
    std::string line = fmt::format(R"({{"method":"sync","tool_name":"s{}"}})", i);
    append(path, line);
    for (int j = 0; j < 10; ++j) {
      if (follow.Stdout().find(line) != std::string::npos) {
        sync = line;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }
  ASSERT_FALSE(sync.empty()) << follow.Stderr();
  // follow starts at the end of the file, so the record that was there before it must not show.
  EXPECT_EQ(follow.Stdout().find("\"old\""), std::string::npos);

  // Lines written just before the rename are still shown, then the new file from its start.
  const std::string a1 = R"({"method":"tools/call","tool_name":"a1","action":"allow"})";
  const std::string a2 = R"({"method":"tools/call","tool_name":"a2","action":"deny"})";
  const std::string b1 = R"({"method":"tools/call","tool_name":"b1","action":"allow"})";
  const std::string b2 = R"({"method":"tools/list","action":"allow"})";
  // Later checks compare only what comes after such a mark, which keeps the sync lines out of
  // them.
  const size_t mark = follow.Stdout().size();
  append(path, a1);
  append(path, "not json");
  append(path, a2);
  // The order matters: a1 and a2 must be in the old file before it moves, and b1 is what creates
  // the new one.
  fs::rename(path, path + ".1700000000000000000");
  append(path, b1);
  append(path, b2);
  ASSERT_TRUE(waitOut(b2)) << follow.Stdout();
  // Comparing the whole stretch also catches lines that are repeated or out of order, and shows
  // that the non-JSON line is dropped.
  EXPECT_EQ(follow.Stdout().substr(mark), a1 + "\n" + a2 + "\n" + b1 + "\n" + b2 + "\n");

  // Truncated and written again: read from the top.
  const std::string c1 = R"({"method":"c1"})";
  const size_t mark2 = follow.Stdout().size();
  // The new content is 16 bytes with its line feed, less than the b1 and b2 lines it replaces, so
  // the file has become shorter than what follow had read.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << c1 << "\n";
  ASSERT_TRUE(waitOut(c1)) << follow.Stdout();
  EXPECT_EQ(follow.Stdout().substr(mark2), c1 + "\n");

  // A partial line waits for its end.
  const size_t mark3 = follow.Stdout().size();
  // Written directly because append() would add the line feed that this step must leave out.
  std::ofstream(path, std::ios::binary | std::ios::app) << R"({"method":"par)";
  // Gives follow time to print the fragment if it were going to; the size check that follows needs
  // this pause to mean anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  EXPECT_EQ(follow.Stdout().size(), mark3);
  // The two pieces join to {"method":"partial"}, which must come out once and whole.
  append(path, R"(tial"})");
  ASSERT_TRUE(waitOut("partial")) << follow.Stdout();
  EXPECT_EQ(follow.Stdout().substr(mark3), "{\"method\":\"partial\"}\n");

  ASSERT_TRUE(follow.Signal(SIGTERM));
  auto status = follow.Wait(std::chrono::seconds(5));
  ASSERT_TRUE(status.has_value());
  // SIGTERM is the normal way to end follow, so it exits with 0.
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(follow.Stderr(), "");
}

// The text is indented to fit below the `policy:` key that config() writes. fs_write is denied,
// search gets a bucket of one token refilled at one a second, and the rest is allowed.
constexpr std::string_view kReplayPolicy = R"(  default_action: allow
  rules:
    - id: no-writes
      action: deny
      when: {tool_name: fs_write}
    - id: throttle
      action: rate_limit
      when: {tool_name: search}
      tokens_per_second: 1
      burst: 1
)";

// Recorded as allowed but denied by kReplayPolicy, so under that policy each copy of this line is
// one divergence.
const std::string kWrite =
    R"({"ts":"2025-03-01T12:00:00.123456Z","method":"tools/call","tool_name":"fs_write","action":"allow","session_id":"s1"})";

TEST_F(AuditCmd, ReplayReportsDivergences) {
  const std::string changed = config(kReplayPolicy);
  const std::string audit = file("audit.jsonl", kWrite + "\n");
  auto r = run({"policy", "replay", "--json", "--config", changed, "--audit", audit});
  EXPECT_EQ(r.status, 1) << r.err;
  // The record names no direction, and replay reports client_to_server for it. The fraction
  // .123456 is dropped from the time.
  EXPECT_EQ(r.out, R"({
  "actions_recorded": {
    "allow": 1
  },
  "actions_replayed": {
    "deny": 1
  },
  "divergences": [
    {
      "ts": "2025-03-01T12:00:00Z",
      "method": "tools/call",
      "tool": "fs_write",
      "direction": "client_to_server",
      "session_id": "s1",
      "recorded_action": "allow",
      "replayed_action": "deny",
      "new_rule_id": "no-writes"
    }
  ],
  "replayed": 1,
  "rule_hits": {
    "no-writes": 1
  },
  "total": 1,
  "unparseable": 0
}
)");

  // Unchanged policy, stdin, junk lines counted; "divergences" is null.
  const std::string same = file("same.yaml", "listen: \"127.0.0.1:7332\"\naudit:\n  path: /tmp/x\npolicy:\n  default_action: allow\n");
  ProcessOptions in;
  // Of the four lines only the first can be replayed. The second is not JSON, the third has no
  // method, and the fourth is a tools/call without a tool name; all three count as unparseable.
  in.stdin_data = kWrite + "\nnot json\n{\"action\":\"allow\"}\n{\"method\":\"tools/call\",\"action\":\"allow\"}\n";
  r = run({"policy", "replay", "--json", "--stdin", "--config", same}, in);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"divergences\": null,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"total\": 4,\n  \"unparseable\": 3\n"), std::string::npos) << r.out;

  r = run({"policy", "replay", "--stdin", "--config", same}, in);
  EXPECT_EQ(r.status, 0) << r.err;
  // No rule fired, so the section with rule counts is left out altogether.
  EXPECT_EQ(r.out,
            "replayed:     1 records (skipped 3 unparseable)\n"
            "by recorded action (in input):\n"
            "  allow                  1\n"
            "by replayed action (current policy):\n"
            "  allow                  1\n"
            "\n"
            "no divergences \u2014 current policy would have produced the same action on every "
            "replayed record\n");

  // --limit 2 over five lines stops after reading the third.
  std::string five;
  for (int i = 0; i < 5; ++i) five += kWrite + "\n";
  r = run({"policy", "replay", "--json", "--limit", "2", "--config", changed, "--audit",
           file("five.jsonl", five)});
  EXPECT_NE(r.out.find("\"replayed\": 2,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"total\": 3,"), std::string::npos) << r.out;
}

TEST_F(AuditCmd, ReplayTextListsAtMostFiftyRows) {
  const std::string cfg = config(kReplayPolicy);
  std::string log;
  // "-" differs from the replayed "allow", so each of these 51 records is a divergence, and the
  // fs_write record makes 52.
  for (int i = 0; i < 51; ++i) log += R"({"method":"tools/list"})" "\n";  // no action: "-"
  log += R"({"ts":"2025-03-01T12:00:00+01:00","method":"tools/call","tool_name":"fs_write","action":"allow","rule_id":"old"})" "\n";
  auto r = run({"policy", "replay", "--config", cfg, "--audit", file("a.jsonl", log)});
  EXPECT_EQ(r.status, 1) << r.err;
  std::string want =
      "replayed:     52 records (skipped 0 unparseable)\n"
      "by recorded action (in input):\n"
      "  -                      51\n"
      "  allow                  1\n"
      "by replayed action (current policy):\n"
      "  allow                  51\n"
      "  deny                   1\n"
      "rule firing counts (current policy):\n"
      "  no-writes                      1\n"
      "\n"
      "divergences:  52 records would now produce a different action\n"
      "\n";
  want += fmt::format("  {:<25} {:<12} {:<12} {:<15} {}\n", "TS", "WAS", "NOW", "NEW_RULE", "METHOD/TOOL");
  // The first 50 divergences in file order get a row. The two left over are the last tools/list
  // record and the fs_write one, so "no-writes" appears in the counts but in no row.
  for (int i = 0; i < 50; ++i) {
    want += fmt::format("  {:<25} {:<12} {:<12} {:<15} {}\n", "-", "-", "allow", "-", "tools/list/-");
  }
  want += "  \u2026 and 2 more (use --json for the full list)\n";
  EXPECT_EQ(r.out, want);

  // --diff-only leaves out the count sections but keeps the heading line and the list. The
  // recorded offset +01:00 is printed unchanged.
  r = run({"policy", "replay", "--diff-only", "--config", cfg, "--audit", file("b.jsonl", R"({"ts":"2025-03-01T12:00:00+01:00","method":"tools/call","tool_name":"fs_write","action":"allow","rule_id":"old"})" "\n")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "replayed:     1 records (skipped 0 unparseable)\n\n"
                   "divergences:  1 records would now produce a different action\n\n" +
                       fmt::format("  {:<25} {:<12} {:<12} {:<15} {}\n", "TS", "WAS", "NOW", "NEW_RULE", "METHOD/TOOL") +
                       fmt::format("  {:<25} {:<12} {:<12} {:<15} {}\n", "2025-03-01T12:00:00+01:00", "allow", "deny", "no-writes", "tools/call/fs_write"));
}

// Buckets belong to the recorded principal and refill on the records' clock, not the replay's.
TEST_F(AuditCmd, ReplayRateLimitsByPrincipalOnRecordedTime) {
  const std::string cfg = config(kReplayPolicy);
  auto rec = [](std::string_view ts, std::string_view principal, std::string_view session,
                std::string_view action) {
    return fmt::format(R"({{"ts":"{}","session_id":"{}","principal":"{}","method":"tools/call","tool_name":"search","action":"{}"}})",
                       ts, session, principal, action) + "\n";
  };
  std::string log;
  // p1 twice within a second on different sessions: the second is blocked.
  log += rec("2025-03-01T12:00:00Z", "key:p1", "s1", "allow");
  // Half a second refills only 0.5 of a token, less than the one needed. The session differs from
  // the first record, so a bucket per session would have allowed this call.
  log += rec("2025-03-01T12:00:00.5Z", "key:p1", "s2", "rate_limit_blocked");
  // p2 has its own bucket.
  log += rec("2025-03-01T12:00:00.6Z", "key:p2", "s3", "allow");
  // Two recorded seconds later p1's bucket has refilled, however fast the replay runs.
  log += rec("2025-03-01T12:00:02.5Z", "key:p1", "s1", "allow");
  // The call 0.1 seconds earlier took the single token, and 0.1 of a token has come back since, so
  // this one is blocked again.
  log += rec("2025-03-01T12:00:02.6Z", "key:p1", "s1", "rate_limit_blocked");
  auto r = run({"policy", "replay", "--json", "--config", cfg, "--audit", file("rl.jsonl", log)});
  // Status 0 means that each replayed action equals the recorded one, the blocked ones included.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"divergences\": null"), std::string::npos) << r.out;
}

TEST_F(AuditCmd, ReplayUsageErrors) {
  const std::string cfg = config(kReplayPolicy);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string missing = (dir_ / "none.jsonl").string();
  // The --limit case gives no input source either, and the flag error is the one reported: flags
  // are parsed before the choice of source is checked.
  const std::vector<Case> cases = {
      {{"--config", cfg}, 64, "halyx policy replay: one of --audit or --stdin is required\n"},
      {{"--config", cfg, "--stdin", "--audit", "x"}, 64,
       "halyx policy replay: pass --audit OR --stdin, not both\n"},
      {{"--config", cfg, "--limit", "x"}, 64,
       "halyx policy replay: invalid value \"x\" for flag -limit: parse error\n"},
      {{"--config", cfg, "--audit", missing}, 1,
       "halyx policy replay: open " + missing + ": no such file or directory\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"policy", "replay"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.status, c.status) << c.err;
    // The message is compared in full here, for usage errors too.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// Whether text could drive a terminal: C0 controls other than line feed, DEL, C1 controls and
// the bidirectional controls.
bool terminalSafe(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass
    // for C0 controls.
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
    // UTF-8 encodes U+0080 to U+009F as 0xC2 followed by 0x80 to 0x9F. A second byte of 0xA0 or
    // more is a printable character such as é's neighbours and is let through.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return false;
  }
  // Each is searched for as its whole UTF-8 sequence; a further character has to be added to this
  // list to be noticed.
  for (const char* bidi : {"\u202a", "\u202e", "\u2066", "\u2069", "\u200e", "\u200f", "\u061c"}) {
    if (s.find(bidi) != std::string_view::npos) return false;
  }
  return true;
}

// Tool names and methods are the client's choice: the text outputs show their control
// characters escaped.
TEST_F(AuditCmd, TextOutputEscapesControlCharacters) {
  const std::string tool = R"(\u001b[2J\u001b]0;owned\u0007\rok\u202egpj.exe\u009b1m)";
  const std::string shown = R"(\x1b[2J\x1b]0;owned\a\rok\u202egpj.exe\u009b1m)";
  const std::string method = R"(tools/call\u001b[8m)";
  const std::string log =
      recent(std::chrono::seconds(5),
             fmt::format(R"("method":"{}","tool_name":"{}","action":"deny\u2066")", method, tool));
  const std::string path = file("hostile.jsonl", log);
  const std::string cfg = config(kReplayPolicy);
  const std::vector<std::vector<std::string>> commands = {
      {"audit", "tail", "--path", path},
      {"audit", "stats", "--path", path},
      {"policy", "replay", "--config", cfg, "--audit", path},
  };
  for (const auto& args : commands) {
    auto r = run(args);
    // Replay exits with 1, since the recorded action with its extra character differs from the
    // replayed one; tail and stats exit with 0.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << args[1] << r.err;
    EXPECT_TRUE(terminalSafe(r.out)) << args[1] << "\n" << r.out;
    EXPECT_NE(r.out.find(shown), std::string::npos) << args[1] << "\n" << r.out;
    EXPECT_NE(r.out.find("deny\\u2066"), std::string::npos) << args[1] << "\n" << r.out;
    // The stats text has no column for methods.
    if (args[1] != "stats") {
      EXPECT_NE(r.out.find("tools/call\\x1b[8m"), std::string::npos) << args[1] << "\n" << r.out;
    }
  }
  // JSON output carries the names as they were.
  auto json = run({"audit", "stats", "--json", "--path", path});
  EXPECT_NE(json.out.find(R"("key": ")" + std::string(R"(\u001b[2J)")), std::string::npos) << json.out;
}

// Distinct tool names are bounded in number and length: a file of 3,000 distinct 16 KiB names
// is summarised in little memory, the names cut, the records beyond the bound counted as
// "(other)".
TEST_F(AuditCmd, StatsBoundsDistinctToolNames) {
  std::string log;
  const std::string pad(16 << 10, 'n');
  // The four-digit prefix makes each name distinct at the same length, 16,388 bytes. Together the
  // names come to about 49 MB, twice the growth allowed below.
  for (int i = 0; i < 3000; ++i) {
    log += recent(std::chrono::seconds(30),
                  fmt::format(R"("method":"tools/call","tool_name":"{:04}{}","action":"allow")", i, pad));
  }
  // Two more uses of a name seen early: it leads, whatever came after the bound.
  for (int n = 0; n < 2; ++n) {
    log += recent(std::chrono::seconds(30),
                  fmt::format(R"("method":"tools/call","tool_name":"0007{}","action":"allow")", pad));
  }
  const std::string path = gzfile("names.jsonl.gz", {log});
  // clear() alone would keep the capacity, so shrink_to_fit asks for those 49 MB back before the
  // children are run and measured.
  log.clear();
  log.shrink_to_fit();

  ProcessOptions opts;
  opts.timeout = std::chrono::minutes(3);
  const char* asan = std::getenv("ASAN_OPTIONS");
  opts.env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                     ":quarantine_size_mb=4");
  auto r = run({"audit", "stats", "--path", file("tiny.jsonl", "{}\n")}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  rusage ru{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &ru), 0);
  const long baseline = ru.ru_maxrss;
  r = run({"audit", "stats", "--path", path}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &ru), 0);
  EXPECT_LT(ru.ru_maxrss - baseline, 24 * 1024) << "max RSS KiB " << ru.ru_maxrss << " over "
                                                << baseline;

  // A shortened name is its first 256 bytes, 4 digits and 252 of padding, followed by an ellipsis.
  auto cut = [&](int i) { return fmt::format("{:04}", i) + pad.substr(0, 252) + "\u2026"; };
  std::string want = "top tools:\n";
  want += fmt::format("  {:<30} {}\n", cut(7), 3);
  // Names used once are ordered by name, so 0000 to 0009 without 0007 fill the nine places after
  // the leader.
  for (int i : {0, 1, 2, 3, 4, 5, 6, 8, 9}) want += fmt::format("  {:<30} {}\n", cut(i), 1);
  // 1,000 distinct names are kept and the other 2,000 records, one per name, are pooled. The line
  // comes after the ten places and takes none of them.
  want += fmt::format("  {:<30} {}\n", "(other)", 2000);
  // 3 uses of 0007, 999 other kept names and 2,000 pooled records make 3,002.
  EXPECT_NE(r.out.find("total:      3002 records"), std::string::npos) << r.out.substr(0, 200);
  // No record was denied, so the top tools list is the last section and the output must end with
  // it.
  EXPECT_TRUE(r.out.ends_with(want)) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);

  auto json = run({"audit", "stats", "--json", "--path", path}, opts);
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("      \"key\": \"(other)\",\n      \"count\": 2000\n"), std::string::npos);
}

}  // namespace
