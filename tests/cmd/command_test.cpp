/*
 * Checks the command tree of halyx: its usage screens, how arguments are routed to a runner, the
 * flags each node declares, and how errors and JSON reach the terminal. Screen and flag tests
 * build the real tree with rootCommand and pick nodes with find. The routing test builds a small
 * tree of its own whose runners note their calls, so no real command is run. Tests of printed
 * output capture stdout or stderr around the call and compare the full text, so a changed help
 * string has to be changed here too.
 */
#include "cmd/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "cmd/flags.h"

namespace halyx::cmd {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Walks down from root one word at a time, so {"key", "rotate"} gives the rotate node under key,
// and an empty list gives root itself. The result refers into the tree, so root has to outlive it.
const Command& find(const Command& root, const std::vector<std::string>& words) {
  const Command* c = &root;
  for (const auto& w : words) c = c->sub.at(w).get();
  return *c;
}

TEST(UsageTest, RootScreen) {
  const auto root = rootCommand();
  // The root has both a runner and children, so its screen ends with the flags that apply when no
  // subcommand is given. Subcommands appear sorted by name, not in the order they were added, and
  // their help starts two columns after the longest name, healthcheck.
  EXPECT_EQ(usageText(*root),
            "halyx \u2014 self-hosted MCP gateway with policy, audit, and OTel tracing\n"
            "\n"
            "halyx sits inline between MCP clients and MCP servers. It authenticates,\n"
            "applies policy, emits OpenTelemetry spans, and ships audit logs to local\n"
            "disk plus optional remote sinks (GCS, S3, Kafka, SIEM webhook).\n"
            "\n"
            "Running halyx with no arguments (or 'serve') starts the gateway. The\n"
            "subcommands below cover diagnostics, API key management, policy\n"
            "debugging, and offline exploration of the upstream tool index.\n"
            "\n"
            "usage: halyx <subcommand> [flags]\n"
            "\n"
            "subcommands:\n"
            "  audit        tail or aggregate the audit log\n"
            "  completion   emit shell completion scripts\n"
            "  config       validate, render, or scaffold config files\n"
            "  doctor       comprehensive preflight: config, upstreams, TLS, OTLP, audit\n"
            "  healthcheck  probe a running gateway's /healthz\n"
            "  key          manage API keys\n"
            "  policy       offline policy debugger (lint, test, explain)\n"
            "  reload       send SIGHUP to a running gateway (hot-reload config)\n"
            "  serve        run the gateway (default action)\n"
            "  stdio        stdio MCP client bridge (Claude Desktop, Cursor)\n"
            "  tools        offline tool-index inspection\n"
            "  trace        telemetry helpers\n"
            "  upstream     inspect configured MCP upstreams\n"
            "  version      print build version\n"
            "\n"
            "run `halyx <subcommand> --help` for command-specific flags\n"
            "\n"
            "flags of halyx without a subcommand:\n"
            "  --config string   path to config file (default \"/etc/halyx/halyx.yaml\")\n"
            "  --pidfile string  optional path to write the server PID for 'halyx reload'\n");
}

TEST(UsageTest, Screens) {
  const auto root = rootCommand();
  struct Case {
    std::vector<std::string> words;
    std::string text;
  };
  // The nodes cover the different layouts: a group with children, a runner with flags, and a
  // runner without flags, which gets a closing line about --help in place of a flag list. A flag's
  // type word follows its name except for booleans, which show none.
  const std::vector<Case> cases = {
      {{"key"},
       "halyx key \u2014 manage API keys\n"
       "\n"
       "usage: halyx key <subcommand> [flags]\n"
       "\n"
       "subcommands:\n"
       "  generate  mint a new API key and emit a YAML stanza for it\n"
       "  list      list configured key ids, scopes, created_at, expires_at\n"
       "  revoke    emit a YAML stanza with one key removed (does not mutate the file)\n"
       "  rotate    mint a new key, mark the old one expiring; emit the combined YAML stanza\n"
       "\n"
       "run `halyx key <subcommand> --help` for command-specific flags\n"},
      {{"doctor"},
       "halyx doctor \u2014 comprehensive preflight: config, upstreams, TLS, OTLP, audit\n"
       "\n"
       "doctor exercises every external dependency the gateway touches at startup\n"
       "(upstreams, OAuth issuer, OTLP collectors, audit sinks) plus the local\n"
       "prerequisites (config, audit dir, TLS files). It never starts the listener,\n"
       "so it is safe to run repeatedly while iterating on a config.\n"
       "\n"
       "Exit codes:\n"
       "  0   all checks passed (warnings allowed)\n"
       "  78  one or more checks errored \u2014 see output for which\n"
       "\n"
       "usage: halyx doctor [flags]\n"
       "\n"
       "flags:\n"
       "  --config string     path to config file (default \"/etc/halyx/halyx.yaml\")\n"
       "  --json              emit JSON list of check results\n"
       "  --offline           skip checks that need network (upstreams, JWKS, OTLP)\n"
       "  --timeout duration  per-check network timeout (default 10s)\n"},
      {{"completion"},
       "halyx completion \u2014 emit shell completion scripts\n"
       "\n"
       "Outputs a completion script for the requested shell to stdout. Pipe\n"
       "to the right location for your shell \u2014 see the per-shell --help text\n"
       "for the exact path.\n"
       "\n"
       "usage: halyx completion <subcommand> [flags]\n"
       "\n"
       "subcommands:\n"
       "  bash  bash completion script\n"
       "  zsh   zsh completion script\n"
       "\n"
       "run `halyx completion <subcommand> --help` for command-specific flags\n"},
      {{"completion", "bash"},
       "halyx completion bash \u2014 bash completion script\n"
       "\n"
       "usage: halyx completion bash [flags]\n"
       "run with --help for command-specific flags\n"},
      {{"reload"},
       "halyx reload \u2014 send SIGHUP to a running gateway (hot-reload config)\n"
       "\n"
       "reload signals a running halyx process to re-read its config and\n"
       "atomically swap policy, auth, OAuth verifier, CIMD fetcher, tool\n"
       "index, and TLS reloaders.\n"
       "\n"
       "The target is identified via --pidfile (matches 'halyx serve\n"
       "--pidfile=PATH') or --pid as an explicit override.\n"
       "\n"
       "With --pidfile the command waits for the gateway's answer, which it\n"
       "records in PATH.reload, and exits 1 with the reason when the reload\n"
       "failed.\n"
       "\n"
       "usage: halyx reload [flags]\n"
       "\n"
       "flags:\n"
       "  --no-wait           only send the signal; do not wait for the result\n"
       "  --pid int           explicit pid (overrides --pidfile)\n"
       "  --pidfile string    path to a pidfile written by 'halyx serve --pidfile=...'\n"
       "  --timeout duration  how long to wait for the gateway to report the reload's result "
       "(default 10s)\n"},
      {{"version"},
       "halyx version \u2014 print build version\n"
       "\n"
       "usage: halyx version [flags]\n"
       "\n"
       "flags:\n"
       "  --json  emit machine-readable JSON with toolchain, platform and version-control info\n"},
      {{"stdio"},
       "halyx stdio \u2014 stdio MCP client bridge (Claude Desktop, Cursor)\n"
       "\n"
       "usage: halyx stdio [flags]\n"
       "\n"
       "flags:\n"
       "  --header header    extra request header \"Name: value\" (repeatable; $VAR and ${VAR} "
       "expand from the environment)\n"
       "  --upstream string  upstream MCP server URL\n"},
  };
  for (const auto& c : cases) {
    // Reads the first word, so a row here needs at least one; the root has its own test.
    SCOPED_TRACE(c.words[0]);
    EXPECT_EQ(usageText(find(*root, c.words)), c.text);
  }
}

// Without a runner or children there is nothing to call, so the "usage:" line is left out as well.
TEST(UsageTest, NodeWithoutRunOrChildrenPrintsHeadingOnly) {
  auto c = newCommand("lonely", "nothing here", {}, "long words");
  EXPECT_EQ(usageText(*c), "lonely \u2014 nothing here\n\nlong words\n\n");
}

// A small tree whose runners record what they were given.
struct Recorder {
  // One entry per call: the runner's tag, then its arguments, joined by spaces.
  std::vector<std::string> calls;
  // The closure keeps a pointer to this Recorder, so the recorder must stay in place and outlive
  // the runners it hands out. Tag and status are copied into it. For example, run("leaf", 5)
  // called with a and help records "leaf a help" and returns 5.
  RunFunc run(std::string tag, int status) {
    return [this, tag, status](std::span<const std::string> args) {
      std::string call = tag;
      for (const auto& a : args) call += " " + a;
      calls.push_back(call);
      return status;
    };
  }
};

TEST(DispatchTest, Rules) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> calls;
    std::string out;  // "root"/"grp"/"leaf": that node's usage
    // Read in the same way as out: a lone word names a node whose usage is expected, text with a
    // space is compared literally.
    std::string err;
  };
  // Each runner returns a status of its own, so a wrong route shows up twice, in the status and in
  // the recorded calls. Usage errors give 64, and requested help gives 0 on stdout. A name that
  // differs in case or has swapped letters is not run but suggested; zzzzzz is too far from any
  // name for that. Once a command is found, later words belong to it, so "leaf a help" reaches the
  // leaf runner. A group without a runner prints its usage to stderr with 64, but "grp help"
  // prints it to stdout with 0.
  const std::vector<Case> cases = {
      {{}, 3, {"root"}, "", ""},
      {{"--config", "x"}, 3, {"root --config x"}, "", ""},
      {{"Leaf"},
       64,
       {},
       "",
       "halyx: unknown command \"Leaf\" (did you mean \"leaf\"?)\n"
       "run 'halyx --help' for usage\n"},
      {{"lefa", "x"},
       64,
       {},
       "",
       "halyx: unknown command \"lefa\" (did you mean \"leaf\"?)\n"
       "run 'halyx --help' for usage\n"},
      {{"zzzzzz"}, 64, {}, "", "halyx: unknown command \"zzzzzz\"\nrun 'halyx --help' for usage\n"},
      {{"-x", "leaf"}, 3, {"root -x leaf"}, "", ""},
      {{"--config", "x", "leaf", "y"},
       64,
       {},
       "",
       "halyx: the command \"leaf\" must come before its flags: halyx leaf --config x y\n"},
      {{"-config=x", "lefa"},
       64,
       {},
       "",
       "halyx: unknown command \"lefa\" (did you mean \"leaf\"?)\nrun 'halyx --help' for usage\n"},
      {{"--version"}, 9, {"version"}, "", ""},
      {{"-v", "--json"}, 9, {"version --json"}, "", ""},
      {{"grp", "-v"}, 64, {}, "", "grp"},
      {{"leaf", "a", "help"}, 5, {"leaf a help"}, "", ""},
      {{"leaf", "--help"}, 0, {}, "leaf", ""},
      {{"help"}, 0, {}, "root", ""},
      {{"-h", "leaf"}, 0, {}, "root", ""},
      {{"--help", "--bogus"}, 0, {}, "root", ""},
      {{"grp"}, 64, {}, "", "grp"},
      {{"grp", "chlid"},
       64,
       {},
       "",
       "halyx grp: unknown command \"chlid\" (did you mean \"child\"?)\n"
       "run 'halyx grp --help' for usage\n"},
      {{"grp", "help"}, 0, {}, "grp", ""},
      {{"grp", "child", "x"}, 7, {"child x"}, "", ""},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    // Declared before the tree, so it is destroyed after the runners that point to it.
    Recorder rec;
    auto root = newCommand("halyx", "root help", rec.run("root", 3));
    // Makes --config a flag that takes a value, which the rows with "--config", "x" rely on: x is
    // the value, and a leaf after it is a command in the wrong place. The undeclared -x gives no
    // such information, and "-x leaf" goes to the root runner unchanged.
    root->flags = [](FlagSet& fs) { fs.String("config", "", "config file"); };
    Command& leaf = addSub(*root, newCommand("leaf", "leaf help", rec.run("leaf", 5)));
    Command& grp = addSub(*root, newCommand("grp", "group help"));
    addSub(grp, newCommand("child", "child help", rec.run("child", 7)));
    addSub(*root, newCommand("version", "version help", rec.run("version", 9)));
    // Turns an expectation into text. Empty strings and messages with a space are returned as they
    // are; root and grp give that node's usage, and any other single word falls through to leaf,
    // so a misspelled node name in the table would be compared with leaf's screen.
    auto usage = [&](const std::string& which) -> std::string {
      if (which.empty() || which.find(' ') != std::string::npos) return which;
      if (which == "root") return usageText(*root);
      return usageText(which == "grp" ? grp : leaf);
    };
    CaptureStdout();
    CaptureStderr();
    const int status = dispatch(*root, c.args);
    // Both captures end before the checks below, so that a failure report is printed and not
    // swallowed by the capture.
    const std::string out = GetCapturedStdout();
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(rec.calls, c.calls);
    EXPECT_EQ(out, usage(c.out));
    EXPECT_EQ(err, usage(c.err));
  }
}

TEST(TreeTest, NamesAndParents) {
  const auto root = rootCommand();
  const Command& rotate = find(*root, {"key", "rotate"});
  EXPECT_EQ(fullName(rotate), "halyx key rotate");
  EXPECT_EQ(fullName(*root), "halyx");
  // Compares addresses: the parent link has to lead to the very node that the tree owns, not to an
  // equal one.
  EXPECT_EQ(rotate.parent, &find(*root, {"key"}));
  EXPECT_EQ(root->parent, nullptr);
  // The root can run by itself, while key just groups its children and has no runner.
  EXPECT_TRUE(root->run);
  EXPECT_FALSE(find(*root, {"key"}).run);
  // Keeps the order in which children were added, unlike the usage screen, which sorts them.
  EXPECT_EQ(root->order,
            (std::vector<std::string>{"serve", "stdio", "version", "healthcheck", "doctor",
                                      "config", "key", "policy", "upstream", "tools", "trace",
                                      "audit", "reload", "completion"}));
}

// A second child of the same name stops the process instead of replacing the first. The death test
// runs the block in a child process and matches the message on its stderr.
TEST(TreeTest, DuplicateChildAborts) {
  EXPECT_DEATH(
      {
        auto root = newCommand("halyx", "root");
        addSub(*root, newCommand("key", "a"));
        addSub(*root, newCommand("key", "b"));
      },
      "cli: duplicate subcommand \"key\" under \"halyx\"");
}

TEST(TreeTest, CollectFlagsFromTheDeclarations) {
  const auto root = rootCommand();
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> flags;
  };
  // Names come back sorted and with two dashes. The root lists the same flags as serve, its
  // default action, and nodes that declare none give an empty list.
  const std::vector<Case> cases = {
      {{}, {"--config", "--pidfile"}},
      {{"serve"}, {"--config", "--pidfile"}},
      {{"stdio"}, {"--header", "--upstream"}},
      {{"key", "rotate"}, {"--config", "--grace", "--id", "--new-expires", "--new-id"}},
      {{"policy", "test"},
       {"--body", "--client-id", "--config", "--direction", "--groups", "--json", "--method",
        "--scopes", "--session", "--subject", "--tool"}},
      {{"healthcheck"}, {"--timeout", "--url"}},
      {{"key"}, {}},
      {{"completion", "zsh"}, {}},
  };
  for (const auto& c : cases) {
    // Prints the whole word list, which also works for the root's empty one.
    SCOPED_TRACE(testing::PrintToString(c.words));
    EXPECT_EQ(collectFlags(find(*root, c.words)), c.flags);
  }
}

TEST(ReportTest, StatusAndLine) {
  struct Case {
    base::Error err;
    int status;
    std::string line;
  };
  // The status depends on the kind of error, not on its text: errUsage gives 64, a plain error 1.
  // Wrapping with %w keeps the kind, so the wrapped usage error still gives 64 while its message
  // gains the prefix.
  const std::vector<Case> cases = {
      {errUsage("flag provided but not defined: -{}", "x"), 64,
       "halyx doctor: flag provided but not defined: -x\n"},
      {base::Error("boom"), 1, "halyx doctor: boom\n"},
      {base::Wrap(errUsage("missing --id"), "key rotate: %w"), 64,
       "halyx doctor: key rotate: missing --id\n"},
  };
  for (const auto& c : cases) {
    CaptureStderr();
    EXPECT_EQ(reportErr("doctor", c.err), c.status);
    EXPECT_EQ(GetCapturedStderr(), c.line);
  }
}

TEST(EmitJSONTest, IndentedEscapedWithNewline) {
  CaptureStdout();
  auto st = emitJSON([](base::json::Writer& w) {
    w.BeginObject();
    w.Key("a").String("<b>&");
    w.Key("list").BeginArray().Int(1).Bool(true).EndArray();
    w.EndObject();
  });
  EXPECT_TRUE(st);
  EXPECT_EQ(GetCapturedStdout(),
            "{\n  \"a\": \"\\u003cb\\u003e\\u0026\",\n  \"list\": [\n    1,\n    true\n  ]\n}\n");
}

}  // namespace
}  // namespace halyx::cmd
