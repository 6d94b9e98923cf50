// Black-box tests of the halyx executable: dispatch, usage screens, exit statuses, version, and
// the completion scripts run inside real bash and zsh.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "cmd/command.h"
#include "cmd/completion.h"
#include "support/process.h"

namespace halyx {
namespace {

using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::RunProcess;

// What the gateway logs when it starts without a configuration file at `path`, after the log
// line's date and time; every test that expects the gateway to start checks for this.
std::string serveRan(const std::string& path) {
  return "ERROR config load err=\"read config: open " + path + ": no such file or directory\"\n";
}
// With no arguments the gateway looks for this path, so the case that runs the binary bare needs a
// machine where the file does not exist.
const std::string kServeRan = serveRan("/etc/halyx/halyx.yaml");
// Only the length of the sample counts: ten characters of date, a blank, eight of time and a blank
// make 20, the part of a log line that changes from run to run.
constexpr size_t kLogTimeWidth = std::string_view("2026/12/15 01:40:48 ").size();

// A variable that is set but empty counts as unset, so exporting an empty value still yields the
// fallback.
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// The environment wins over the path compiled in, which lets the same test executable run against
// another build or source tree.
std::string binary() { return envOr("HALYX_BINARY", HALYX_DEFAULT_BINARY); }
std::string sourceDir() { return envOr("HALYX_SOURCE_DIR", HALYX_DEFAULT_SOURCE_DIR); }

// The options are taken by value and their timeout is overwritten here, so a caller's own timeout
// has no effect. Start failures and timeouts are recorded as non-fatal failures, and the result is
// still returned for the caller's checks.
ProcessResult halyx(const std::vector<std::string>& args, ProcessOptions opts = {}) {
  opts.timeout = std::chrono::seconds(20);
  ProcessResult r = RunProcess(binary(), args, opts);
  EXPECT_EQ(r.start_error, "");
  EXPECT_FALSE(r.timed_out);
  return r;
}

// The brackets keep empty words visible in a failure trace: the words "halyx" and "" give
// [halyx][].
std::string label(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s.empty() ? "(none)" : s;
}

// Walks down one level per word; an empty list gives the root itself. A word that is not in the
// tree makes at() throw, which fails the test. The reference points into the tree, so the root
// must outlive it.
const cmd::Command& node(const cmd::Command& root, const std::vector<std::string>& words) {
  const cmd::Command* c = &root;
  for (const auto& w : words) c = c->sub.at(w).get();
  return *c;
}

// Owns a fresh directory for one test and deletes it with all its contents on destruction, so
// paths inside it are valid only while the object lives.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing X's in place, hence a mutable string rather than a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "halyx-cli-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Usage screens are mostly expected as rendered from the command tree linked into this test, so
// these cases prove which screen is chosen, on which stream and with which status, but not its
// wording.
TEST(CliTest, DispatchAndUsage) {
  const auto root = cmd::rootCommand();
  const std::string root_usage = cmd::usageText(*root);
  const std::string key_usage = cmd::usageText(node(*root, {"key"}));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // In this table 64 goes with command-line mistakes, 78 with a gateway start that cannot read its
  // configuration, and 1 with a subcommand that fails for the same reason. A near miss or a
  // difference in case earns a suggestion, while "stauts" gets none. Flags after a plain word are
  // not read: "version extra --json" still prints the plain text.
  const std::vector<Case> cases = {
      {{}, 78, "", kServeRan},
      {{"--config", "/nonexistent/halyx.yaml"}, 78, "", serveRan("/nonexistent/halyx.yaml")},
      {{"Doctor"},
       64,
       "",
       "halyx: unknown command \"Doctor\" (did you mean \"doctor\"?)\n"
       "run 'halyx --help' for usage\n"},
      {{"stauts"}, 64, "", "halyx: unknown command \"stauts\"\nrun 'halyx --help' for usage\n"},
      {{"doctr", "--config", "x.yaml"},
       64,
       "",
       "halyx: unknown command \"doctr\" (did you mean \"doctor\"?)\n"
       "run 'halyx --help' for usage\n"},
      {{"key", "lst"},
       64,
       "",
       "halyx key: unknown command \"lst\" (did you mean \"list\"?)\n"
       "run 'halyx key --help' for usage\n"},
      {{"--version"}, 0, "halyx 0.6.0\n", ""},
      {{"-v"}, 0, "halyx 0.6.0\n", ""},
      {{"help"}, 0, root_usage, ""},
      {{"-h"}, 0, root_usage, ""},
      {{"--help"}, 0, root_usage, ""},
      {{"help", "doctor"}, 0, root_usage, ""},
      {{"key"}, 64, "", key_usage},
      {{"key", "Rotate"},
       64,
       "",
       "halyx key: unknown command \"Rotate\" (did you mean \"rotate\"?)\n"
       "run 'halyx key --help' for usage\n"},
      {{"key", "--bogus"}, 64, "", key_usage},
      {{"key", "help"}, 0, key_usage, ""},
      {{"doctor", "--help"}, 0, cmd::usageText(node(*root, {"doctor"})), ""},
      {{"completion", "bash", "--help"},
       0,
       "halyx completion bash \u2014 bash completion script\n\n"
       "usage: halyx completion bash [flags]\n"
       "run with --help for command-specific flags\n",
       ""},
      {{"version"}, 0, "halyx 0.6.0\n", ""},
      {{"version", "--json=false"}, 0, "halyx 0.6.0\n", ""},
      {{"version", "extra", "--json"}, 0, "halyx 0.6.0\n", ""},
      {{"version", "-x"}, 64, "", "halyx version: flag provided but not defined: -x\n"},
      {{"version", "--json=maybe"},
       64,
       "",
       "halyx version: invalid boolean value \"maybe\" for -json: parse error\n"},
      {{"version", "--json", "--help"}, 64, "", "halyx version: flag: help requested\n"},
      {{"key", "list", "--config", "/nonexistent/halyx.yaml"},
       1,
       "",
       "halyx key list: read config: open /nonexistent/halyx.yaml: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(label(c.args));
    const ProcessResult r = halyx(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.err.starts_with("ERROR config load")) {
      // Clamping the offset matters when the output is shorter than the 20-character time: substr
      // would throw past the end, whereas this compares an empty string and fails with a readable
      // diff.
      EXPECT_EQ(r.err.substr(std::min(r.err.size(), kLogTimeWidth)), c.err);
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST(CliTest, RootUsageIsSortedAndAligned) {
  const ProcessResult r = halyx({"--help"});
  ASSERT_EQ(r.status, 0);
  std::istringstream in(r.out);
  std::string line;
  // Skips everything up to the heading. If the heading never comes, the stream ends, no names are
  // collected and the final comparison fails.
  while (std::getline(in, line) && line != "subcommands:") {
  }
  std::vector<std::string> names;
  while (std::getline(in, line) && !line.empty()) {
    ASSERT_TRUE(line.starts_with("  ")) << line;
    names.push_back(line.substr(2, line.find(' ', 2) - 2));
    // "healthcheck" is the longest name: every help text starts in the same column after it.
    EXPECT_EQ(line.find_first_not_of(' ', 2 + names.back().size()), 2u + 11 + 2) << line;
  }
  // Comparing with an ordered list checks both the sorting and the set of names, so adding a
  // top-level command means extending it here and in both shell tests.
  EXPECT_EQ(names, (std::vector<std::string>{"audit", "completion", "config", "doctor",
                                             "healthcheck", "key", "policy", "reload", "serve",
                                             "stdio", "tools", "trace", "upstream", "version"}));
}

TEST(CliTest, VersionJSON) {
  const ProcessResult r = halyx({"version", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.out.ends_with("}\n"));
  // Parsing would accept any layout, so the two-blank indent and the first key are pinned on the
  // raw text.
  EXPECT_TRUE(r.out.starts_with("{\n  \"arch\": \""));
  // With an error code, malformed output becomes a failed assertion that shows the text, not an
  // exception.
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(r.out, ec);
  ASSERT_FALSE(ec) << r.out;
  const auto& obj = v.as_object();
  std::vector<std::string> keys;
  for (const auto& m : obj) keys.emplace_back(m.key());
  // Boost.JSON objects iterate in insertion order, so this sees the keys as the document wrote
  // them.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(obj.at("version").as_string(), "0.6.0");
  EXPECT_EQ(obj.at("os").as_string(), "linux");
  EXPECT_FALSE(obj.at("arch").as_string().empty());
  EXPECT_TRUE(obj.at("compiler").as_string().starts_with("GNU "));
  for (const auto& k : keys) {
    EXPECT_TRUE(k == "arch" || k == "compiler" || k == "os" || k == "version" ||
                k == "vcs_commit" || k == "vcs_time" || k == "vcs_dirty")
        << k;
  }
  // The vcs fields may be absent, so each is checked only when present; a commit must then be the
  // full 40 characters, not an abbreviation.
  if (obj.contains("vcs_commit")) {
    EXPECT_EQ(obj.at("vcs_commit").as_string().size(), 40u);
  }
  if (obj.contains("vcs_dirty")) {
    EXPECT_TRUE(obj.at("vcs_dirty").is_bool());
  }
  if (obj.contains("vcs_time")) {
    EXPECT_TRUE(obj.at("vcs_time").as_string().ends_with("Z"));
  }
}

// Checks that the executable emits exactly what the renderers produce for the same tree, and that
// a surplus argument changes nothing. Whether the scripts work is left to the tests that run them
// in a shell.
TEST(CliTest, CompletionScriptsMatchTheTree) {
  const auto flat = cmd::flattenCommands(*cmd::rootCommand());
  const ProcessResult bash = halyx({"completion", "bash"});
  EXPECT_EQ(bash.status, 0);
  EXPECT_EQ(bash.err, "");
  EXPECT_EQ(bash.out, cmd::renderBashCompletion(flat));
  const ProcessResult zsh = halyx({"completion", "zsh", "ignored"});
  EXPECT_EQ(zsh.status, 0);
  EXPECT_EQ(zsh.out, cmd::renderZshCompletion(flat));
}

// On Linux every write to /dev/full fails with "no space left on device", so a command that
// ignored the result of writing or flushing would exit 0 and fail here. The message names
// /dev/stdout whatever the stream is redirected to.
TEST(CliTest, WriteErrorsAreReported) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"completion", "bash"},
       "halyx completion bash: write /dev/stdout: no space left on device\n"},
      {{"completion", "zsh"}, "halyx completion zsh: write /dev/stdout: no space left on device\n"},
      {{"version", "--json"}, "halyx version: write /dev/stdout: no space left on device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(label(c.args));
    ProcessOptions opts;
    opts.stdout_path = "/dev/full";
    const ProcessResult r = halyx(c.args, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// Writes `halyx completion <shell>` into dir/file and returns its path.
std::string writeScript(const TempDir& dir, const std::string& shell, const std::string& file) {
  ProcessOptions opts;
  opts.stdout_path = (dir.path() / file).string();
  const ProcessResult r = halyx({"completion", shell}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  return *opts.stdout_path;
}

TEST(CliTest, BashCompletesInRealBash) {
  TempDir dir;
  const std::string script = writeScript(dir, "bash", "halyx.bash");
  const std::string root_children =
      "audit completion config doctor healthcheck key policy reload serve stdio tools trace "
      "upstream version";
  struct Case {
    std::vector<std::string> words;  // the last word is the one being completed
    std::string reply;               // COMPREPLY joined by blanks
  };
  // A flag ahead of the subcommand, as in "--config x.yaml key", ends completion with no reply,
  // while an unknown word such as "Doctor" falls back to the root's children. The path cases rely
  // on halyx.bash being the only entry in the directory: --config and -path complete to it, but
  // --id must offer nothing although the file would match.
  const std::vector<Case> cases = {
      {{"halyx", ""}, root_children},
      {{"halyx", "ke"}, "key"},
      {{"halyx", "key", "r"}, "revoke rotate"},
      {{"halyx", "key", "rotate", "--"}, "--config --grace --id --new-expires --new-id"},
      {{"halyx", "key", "rotate", "--n"}, "--new-expires --new-id"},
      {{"halyx", "--config", "x.yaml", "key", ""}, ""},
      {{"halyx", "--config", "x.yaml", ""}, ""},
      {{"halyx", "Doctor", ""}, root_children},
      {{"halyx", "-"}, "--config --pidfile"},
      {{"halyx", "stdio", "--"}, "--header --upstream"},
      {{"halyx", "policy", "test", "--s"}, "--scopes --session --subject"},
      {{"halyx", "doctor", "--config", dir.path().string() + "/halyx.b"},
       dir.path().string() + "/halyx.bash"},
      {{"halyx", "--config", dir.path().string() + "/halyx.b"},
       dir.path().string() + "/halyx.bash"},
      {{"halyx", "audit", "tail", "-path", dir.path().string() + "/h"},
       dir.path().string() + "/halyx.bash"},
      {{"halyx", "key", "revoke", "--id", dir.path().string() + "/h"}, ""},
      {{"halyx", "version", "--"}, "--json"},
      {{"halyx", "completion", "bash", "--"}, ""},
      {{"halyx", "completion", ""}, "bash zsh"},
      {{"halyx", "audit", "follow", ""}, ""},
  };
  // Stands in for an interactive Tab. After the shift the positional parameters are the words
  // alone: for halyx, key, r there are three, so COMP_CWORD is 2 and points at "r". The closing
  // complete -p prints the registration, which shows that sourcing the script also bound the
  // function to the command.
  const std::string driver =
      "source \"$1\" || exit 3; shift; COMP_CWORD=$(($# - 1)); COMP_WORDS=(\"$@\"); _halyx; "
      "printf '%s\\n' \"${COMPREPLY[*]}\"; complete -p halyx";
  for (const auto& c : cases) {
    SCOPED_TRACE(label(c.words));
    // After -c and its command string, bash takes the next argument as $0, so "bash" fills that
    // place and the script becomes $1.
    std::vector<std::string> args = {"--norc", "--noprofile", "-c", driver, "bash", script};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const ProcessResult r = RunProcess("bash", args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.reply + "\ncomplete -F _halyx halyx\n");
  }
}

// What the zsh driver printed, sorted by line prefix. The ended flag tells a completion that truly
// found nothing from a driver that stopped early, since both leave the lists empty.
struct ZshResult {
  std::vector<std::string> matches;
  std::vector<std::string> displays;
  std::vector<std::string> paths;
  bool ended = false;
};

ZshResult zshComplete(const TempDir& dir, const std::string& line) {
  const std::string out = (dir.path() / "zsh.out").string();
  ProcessOptions opts;
  opts.timeout = std::chrono::seconds(30);
  // The -f flag keeps zsh from reading the user's startup files, which could alter completion.
  const ProcessResult r =
      RunProcess("zsh", {"-f", sourceDir() + "/tests/integration/zsh_complete.zsh",
                         dir.path().string(), line, out},
                 opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(r.timed_out);
  ZshResult res;
  std::istringstream in(r.out);
  std::string l;
  while (std::getline(in, l)) {
    // Each offset is the length of its prefix: 6, 8 and 5. Lines with no known prefix are dropped.
    if (l.starts_with("MATCH:")) res.matches.push_back(l.substr(6));
    if (l.starts_with("DISPLAY:")) res.displays.push_back(l.substr(8));
    if (l.starts_with("PATH:")) res.paths.push_back(l.substr(5));
    if (l == "END") res.ended = true;
  }
  // Matches are compared as a whole list, so sorting removes any dependence on the order offered,
  // while a duplicate still fails. The displays are only searched and need no order.
  std::sort(res.matches.begin(), res.matches.end());
  return res;
}

TEST(CliTest, ZshCompletesInRealZsh) {
  TempDir dir;
  // The file name is also test data: one case completes the path prefix "_h" and expects "_halyx".
  writeScript(dir, "zsh", "_halyx");
  const std::vector<std::string> root_children = {
      "audit", "completion", "config", "doctor", "healthcheck", "key", "policy",
      "reload", "serve", "stdio", "tools", "trace", "upstream", "version"};
  struct Case {
    std::string line;
    std::vector<std::string> matches;
    std::vector<std::string> displays;  // listing lines that must be among those shown
  };
  // The expected listing lines carry help text without apostrophes, hence "gateways" and "theyre".
  // Names are padded to the longest in their own listing, so "version" is followed by six blanks
  // beside "healthcheck" but "follow" by two.
  const std::vector<Case> cases = {
      {"halyx ",
       root_children,
       {"healthcheck  -- probe a running gateways /healthz",
        "version      -- print build version"}},
      {"halyx ke", {"key"}, {}},
      {"halyx key r",
       {"revoke", "rotate"},
       {"revoke  -- emit a YAML stanza with one key removed (does not mutate the file)"}},
      {"halyx --config x.yaml key ", {}, {}},
      {"halyx doctor --", {"--config", "--json", "--offline", "--timeout"}, {}},
      {"halyx policy test --su", {"--subject"}, {}},
      {"halyx doctor --config " + dir.path().string() + "/_h", {"_halyx"}, {}},
      {"halyx Key ", root_children, {}},
      {"halyx audit ",
       {"follow", "stats", "tail"},
       {"follow  -- tail -f equivalent: stream new audit records as theyre appended"}},
      {"halyx completion z", {"zsh"}, {}},
      {"halyx key rotate ", {}, {}},
  };
  // In zsh the array named path is tied to PATH, so a completion function that used that name
  // without making it local would change the search path of the shell.
  const std::string path_env = envOr("PATH", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const ZshResult r = zshComplete(dir, c.line);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.matches, c.matches);
    for (const auto& d : c.displays) {
      EXPECT_NE(std::find(r.displays.begin(), r.displays.end(), d), r.displays.end()) << d;
    }
    // The completion function must leave the command search path alone.
    for (const auto& p : r.paths) EXPECT_EQ(p, path_env);
  }
}

}  // namespace
}  // namespace halyx
