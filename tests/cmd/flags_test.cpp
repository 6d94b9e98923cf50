/*
 * Exercises FlagSet in its two modes and the value parsers beneath it, against the behaviour of
 * Go's flag package. Flags are registered first, each giving back a pointer to its value; Parse
 * then fills those values and leaves the remaining words in Args. A silent set reports a failure
 * just through its result, while an exiting set also prints the message and usage and ends the
 * process. Most tests of the exiting mode swap the output and exit for hooks, and one lets a child
 * process really exit.
 */
#include "cmd/flags.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halyx::cmd {
namespace {

using namespace std::chrono_literals;

// The pointers refer to values registered with fs, so they are to be used only while this struct
// lives.
struct Parsed {
  FlagSet fs;
  bool* json;
  std::string* config;
  int64_t* limit;
  base::Duration* timeout;
};

Parsed newSet(FlagSet fs) {
  // The set is moved in before any flag is registered, so the pointers belong to p.fs and not to
  // the emptied argument. They must also stay valid if returning p moves the set once more.
  Parsed p{std::move(fs), nullptr, nullptr, nullptr, nullptr};
  p.json = p.fs.Bool("json", false, "emit JSON");
  p.config = p.fs.String("config", "/etc/halyx/halyx.yaml", "path to config file");
  p.limit = p.fs.Int("limit", 20, "max results");
  p.timeout = p.fs.Duration("timeout", 2s, "request timeout");
  return p;
}

// The defaults repeat those given in newSet, so a row names just what its arguments change; change
// both together. Designated initializers have to follow the order of the fields.
struct Case {
  std::vector<std::string> args;
  std::string err{};  // empty: success
  bool json = false;
  std::string config = "/etc/halyx/halyx.yaml";
  int64_t limit = 20;
  base::Duration timeout = 2s;
  std::vector<std::string> rest{};
};

TEST(FlagSetTest, ParsesLikeGoFlags) {
  // Parsing stops at the first word that is not a flag. A lone "-" is such a word and stays in the
  // rest, while the first "--" is dropped. A boolean takes a value only after "=", so "-json
  // false" sets true and leaves false over; other flags take the next word even if it looks like a
  // flag. Integers follow their prefix: 0x10 is 16, 0o17 and 017 are both 15, and 08 fails as
  // octal. Messages name a flag with one dash however it was typed.
  const std::vector<Case> cases = {
      {.args = {}},
      {.args = {"-json"}, .json = true},
      {.args = {"--json"}, .json = true},
      {.args = {"--json=false"}},
      {.args = {"-json=1"}, .json = true},
      {.args = {"-json=T"}, .json = true},
      {.args = {"-json", "false"}, .json = true, .rest = {"false"}},
      {.args = {"--config=a.yaml"}, .config = "a.yaml"},
      {.args = {"--config", "b.yaml"}, .config = "b.yaml"},
      {.args = {"-config", "--json"}, .config = "--json"},
      {.args = {"--config="}, .config = ""},
      {.args = {"--config=x=y"}, .config = "x=y"},
      {.args = {"--limit", "0x10"}, .limit = 16},
      {.args = {"--limit=-0b101"}, .limit = -5},
      {.args = {"--limit=0o17"}, .limit = 15},
      {.args = {"--limit=017"}, .limit = 15},
      {.args = {"--limit=1_000"}, .limit = 1000},
      {.args = {"--limit=+7"}, .limit = 7},
      {.args = {"--limit=9223372036854775807"}, .limit = INT64_MAX},
      {.args = {"--limit=-9223372036854775808"}, .limit = INT64_MIN},
      {.args = {"--timeout=1m30s"}, .timeout = 90s},
      {.args = {"--timeout", "1.5ms"}, .timeout = 1500us},
      {.args = {"-json", "pos", "--limit=3"}, .json = true, .rest = {"pos", "--limit=3"}},
      {.args = {"--", "-json"}, .rest = {"-json"}},
      {.args = {"-", "-json"}, .rest = {"-", "-json"}},
      {.args = {"--json", "--", "--", "x"}, .json = true, .rest = {"--", "x"}},
      {.args = {"-x"}, .err = "flag provided but not defined: -x"},
      {.args = {"--nope=1"}, .err = "flag provided but not defined: -nope"},
      {.args = {"--config"}, .err = "flag needs an argument: -config"},
      {.args = {"-limit"}, .err = "flag needs an argument: -limit"},
      {.args = {"---json"}, .err = "bad flag syntax: ---json"},
      {.args = {"-=x"}, .err = "bad flag syntax: -=x"},
      {.args = {"--=x"}, .err = "bad flag syntax: --=x"},
      {.args = {"-json=maybe"}, .err = "invalid boolean value \"maybe\" for -json: parse error"},
      {.args = {"-json="}, .err = "invalid boolean value \"\" for -json: parse error"},
      {.args = {"--timeout=x"}, .err = "invalid value \"x\" for flag -timeout: parse error"},
      {.args = {"--timeout", "5"}, .err = "invalid value \"5\" for flag -timeout: parse error"},
      {.args = {"--limit=ten"}, .err = "invalid value \"ten\" for flag -limit: parse error"},
      {.args = {"--limit="}, .err = "invalid value \"\" for flag -limit: parse error"},
      {.args = {"--limit=08"}, .err = "invalid value \"08\" for flag -limit: parse error"},
      {.args = {"--limit=1__0"}, .err = "invalid value \"1__0\" for flag -limit: parse error"},
      {.args = {"--limit=_1"}, .err = "invalid value \"_1\" for flag -limit: parse error"},
      {.args = {"--limit=9223372036854775808"},
       .err = "invalid value \"9223372036854775808\" for flag -limit: value out of range"},
      {.args = {"--limit=-9223372036854775809"},
       .err = "invalid value \"-9223372036854775809\" for flag -limit: value out of range"},
      {.args = {"--limit=99999999999999999999999"},
       .err = "invalid value \"99999999999999999999999\" for flag -limit: value out of range"},
      {.args = {"--config=\t"}, .config = "\t"},
      {.args = {"--limit=\t"}, .err = "invalid value \"\\t\" for flag -limit: parse error"},
      {.args = {"-h"}, .err = "flag: help requested"},
      {.args = {"-help"}, .err = "flag: help requested"},
      {.args = {"--json", "--help"}, .err = "flag: help requested"},
      {.args = {"--h=1"}, .err = "flag: help requested"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    Parsed p = newSet(silentFlagSet("test"));
    auto st = p.fs.Parse(c.args);
    if (!c.err.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
      // Checked in both directions: a help request must be recognisable as ErrHelp, and no other
      // failure may be.
      EXPECT_EQ(base::Is(st.error(), ErrHelp), c.err == "flag: help requested");
      // After a failed parse the values and the rest are not compared.
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(*p.json, c.json);
    EXPECT_EQ(*p.config, c.config);
    EXPECT_EQ(*p.limit, c.limit);
    EXPECT_EQ(*p.timeout, c.timeout);
    EXPECT_EQ(p.fs.Args(), c.rest);
  }
}

TEST(FlagSetTest, WasSetOnlyForExplicitFlags) {
  Parsed p = newSet(silentFlagSet("test"));
  // Both flags are given their default values, which still counts as set: the answer depends on
  // what was typed, not on whether the value changed. An unknown name is simply false.
  const std::vector<std::string> args = {"--config=/etc/halyx/halyx.yaml", "-json=false"};
  ASSERT_TRUE(p.fs.Parse(args));
  EXPECT_TRUE(flagWasSet(p.fs, "config"));
  EXPECT_TRUE(flagWasSet(p.fs, "json"));
  EXPECT_FALSE(flagWasSet(p.fs, "limit"));
  EXPECT_FALSE(flagWasSet(p.fs, "nope"));
}

// Defining help turns off the built-in handling, so --help parses like any boolean and no ErrHelp
// comes back.
TEST(FlagSetTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet fs = silentFlagSet("test");
  bool* help = fs.Bool("help", false, "");
  const std::vector<std::string> args = {"--help"};
  ASSERT_TRUE(fs.Parse(args));
  EXPECT_TRUE(*help);
}

TEST(FlagSetTest, SummaryFollowsGoLayout) {
  FlagSet fs = silentFlagSet("server");
  fs.String("config", "/etc/halyx/halyx.yaml", "path to config file");
  fs.String("pidfile", "", "write the process id to this `file`");
  fs.Bool("v", false, "verbose");
  fs.Bool("json", true, "emit JSON\nsecond line");
  fs.Int("limit", 0, "max results");
  fs.Int("n", 3, "count");
  fs.Duration("timeout", std::chrono::seconds(90), "request timeout");
  fs.Duration("grace", base::Duration{0}, "grace");
  // Flags are sorted by name, not by registration. A default is shown unless it is the zero value
  // of its type, so limit shows none and n shows 3. The back-quoted word in a description replaces
  // the type name, which gives "-pidfile file". A one-letter boolean keeps its description on the
  // same line, and further description lines are indented like the first.
  EXPECT_EQ(fs.Usage(),
            "Usage of server:\n"
            "  -config string\n"
            "    \tpath to config file (default \"/etc/halyx/halyx.yaml\")\n"
            "  -grace duration\n"
            "    \tgrace\n"
            "  -json\n"
            "    \temit JSON\n"
            "    \tsecond line (default true)\n"
            "  -limit int\n"
            "    \tmax results\n"
            "  -n int\n"
            "    \tcount (default 3)\n"
            "  -pidfile file\n"
            "    \twrite the process id to this file\n"
            "  -timeout duration\n"
            "    \trequest timeout (default 1m30s)\n"
            "  -v\tverbose\n");
}

TEST(FlagSetTest, ExitingModePrintsMessageAndSummary) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const std::string usage =
      "Usage of stdio:\n"
      "  -upstream string\n"
      "    \tgateway URL\n";
  // Errors print the message before the usage and exit with 2; a help request prints the usage
  // alone and exits with 0.
  const std::vector<Case> cases = {
      {{"--bogus"}, "flag provided but not defined: -bogus\n" + usage, 2},
      {{"--upstream"}, "flag needs an argument: -upstream\n" + usage, 2},
      {{"--help"}, usage, 0},
      {{"-h"}, usage, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    FlagSet fs = exitingFlagSet("stdio");
    fs.String("upstream", "", "gateway URL");
    std::string out;
    // Stays -1 if the exit hook is not called.
    int status = -1;
    fs.SetOutputForTest([&](std::string_view s) { out += s; });
    fs.SetExitForTest([&](int code) { status = code; });
    // The hook returns, unlike a real exit, so Parse has to go on and still report failure.
    EXPECT_FALSE(fs.Parse(c.args));
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(status, c.status);
  }
}

TEST(FlagSetTest, ExitingModeSucceedsQuietly) {
  FlagSet fs = exitingFlagSet("server");
  std::string* config = fs.String("config", "", "path");
  bool called = false;
  fs.SetOutputForTest([&](std::string_view) { called = true; });
  fs.SetExitForTest([&](int) { called = true; });
  // Doctor ends the flags, so the undefined --bogus after it is an ordinary argument and no error.
  const std::vector<std::string> args = {"--config", "x.yaml", "Doctor", "--bogus"};
  ASSERT_TRUE(fs.Parse(args));
  EXPECT_EQ(*config, "x.yaml");
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"Doctor", "--bogus"}));
  EXPECT_FALSE(called);
}

TEST(FlagSetTest, ExitingModeReallyExits) {
  // Each block runs in a child process whose exit code and stderr are checked. No hooks are set,
  // so this covers the default output and exit.
  EXPECT_EXIT(
      {
        FlagSet fs = exitingFlagSet("server");
        const std::vector<std::string> args = {"-x"};
        (void)fs.Parse(args);
      },
      ::testing::ExitedWithCode(2), "flag provided but not defined: -x\nUsage of server:\n");
  // Requested help goes to stderr too, but with status 0.
  EXPECT_EXIT(
      {
        FlagSet fs = exitingFlagSet("server");
        const std::vector<std::string> args = {"--help"};
        (void)fs.Parse(args);
      },
      ::testing::ExitedWithCode(0), "Usage of server:\n");
}

TEST(FlagSetTest, RedefinitionAborts) {
  // The type does not matter: a String under the name of an existing Bool aborts just the same.
  EXPECT_DEATH(
      {
        FlagSet fs = silentFlagSet("test");
        fs.Bool("json", false, "");
        fs.String("json", "", "");
      },
      "test flag redefined: json");
}

TEST(FlagSetTest, ValueParsersMatchGoStrconv) {
  // Booleans match fixed spellings, not any mix of case, so True passes and tRUE does not.
  EXPECT_EQ(parseBool("True").value(), true);
  EXPECT_EQ(parseBool("F").value(), false);
  EXPECT_FALSE(parseBool("yes"));
  EXPECT_FALSE(parseBool("tRUE"));
  EXPECT_EQ(parseInt("0").value(), 0);
  // An underscore may stand between the base prefix and the first digit: 0x_1F is 16 + 15, so the
  // result is -31. A bare prefix, a lone sign, a trailing underscore and a digit outside the base
  // all fail below.
  EXPECT_EQ(parseInt("-0x_1F").value(), -31);
  EXPECT_EQ(parseInt("0X1f").value(), 31);
  EXPECT_FALSE(parseInt("0x"));
  EXPECT_FALSE(parseInt("-"));
  EXPECT_FALSE(parseInt("1_"));
  EXPECT_FALSE(parseInt("0b102"));
  // One above INT64_MAX is well formed, so it is reported as out of range and not as a parse
  // error.
  EXPECT_EQ(parseInt("9223372036854775808").error().message(), "value out of range");
}

}  // namespace
}  // namespace halyx::cmd
