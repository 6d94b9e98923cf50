// The policy debugger commands (lint, test, explain), run through the real binary.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using halyx::testsupport::ProcessResult;
using halyx::testsupport::RunProcess;

class PolicyCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("HALYX_BINARY");
#ifdef HALYX_DEFAULT_BINARY
    if (bin == nullptr) bin = HALYX_DEFAULT_BINARY;
#endif
    if (bin == nullptr) GTEST_SKIP() << "HALYX_BINARY is not set";
    binary_ = bin;
    char tmpl[] = "/tmp/halyx-policy-cmd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Writes a configuration whose policy section is `policy` (YAML lines, indented for the
  // "policy:" key) and returns its path.
  std::string config(std::string_view policy, std::string_view name = "halyx.yaml") {
    fs::path p = dir_ / name;
    std::ofstream out(p);
    out << "listen: \"127.0.0.1:7332\"\n"
        << "audit:\n  path: " << (dir_ / "audit.log").string() << "\n"
        << "policy:\n"
        << policy;
    return p.string();
  }

  std::string file(std::string_view name, std::string_view text) {
    fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }

  ProcessResult run(std::vector<std::string> args) {
    ProcessResult r = RunProcess(binary_, args);
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  std::string binary_;
  fs::path dir_;
};

constexpr std::string_view kRules = R"(  default_action: deny
  rules:
    - id: block-shell
      action: deny
      when: {tool_name: exec_shell}
    - id: fs-readers
      action: allow
      when: {tool_glob: "fs_*"}
    - id: scrub-cards
      action: redact
      when: {tool_prefix: pay_}
      redact:
        - regex: "[0-9]{4}-[0-9]{4}"
          replacement: "####"
    - id: ops-only
      action: allow
      when:
        tool_name: deploy
        claims: {groups: [ops, dev]}
    - id: throttle
      action: rate_limit
      when: {tool_name: search}
      tokens_per_second: 1
      burst: 1
    - id: no-search
      action: deny
      when: {tool_name: search}
    - id: ui
      action: strip_app
      when: {tool_regex: "ui_.*"}
)";

TEST_F(PolicyCmd, LintFindings) {
  struct Case {
    const char* label;
    const char* policy;
    const char* want;
  };
  const Case cases[] = {
      {"no rules", "  rules: []\n", "ok: no policy lint findings\n"},
      {"catch-all first",
       "  rules:\n"
       "    - {id: all, action: allow, when: {tool_name: \"*\"}}\n"
       "    - {id: fs, action: deny, when: {tool_name: fs_read}}\n",
       "[WARNING] fs (unreachable): rule at index 0 (\"all\") has a strictly-looser match and "
       "would fire first\n"},
      {"two catch-alls conflict",
       "  rules:\n"
       "    - {id: a, action: allow, when: {tool_name: \"*\"}}\n"
       "    - {id: b, action: deny, when: {tool_name: \"*\"}}\n",
       "[WARNING] b (conflict): same matcher as \"a\" (index 0) but action \"allow\" vs \"deny\"; "
       "earlier rule wins\n"},
      {"two catch-alls agree",
       "  rules:\n"
       "    - {id: a, action: deny, when: {tool_name: \"*\"}}\n"
       "    - {id: b, action: deny, when: {tool_name: \"*\"}}\n",
       "ok: no policy lint findings\n"},
      {"catch-all then directed catch-all",
       "  rules:\n"
       "    - {id: a, action: deny, when: {tool_name: \"*\"}}\n"
       "    - {id: b, action: deny, when: {tool_name: \"*\", direction: server_to_client}}\n",
       "[WARNING] b (unreachable): rule at index 0 (\"a\") has a strictly-looser match and would "
       "fire first\n"},
      {"name lists in different orders",
       "  rules:\n"
       "    - {id: a, action: deny, when: {tool_name_in: [x, y]}}\n"
       "    - {id: b, action: allow, when: {tool_name_in: [y, x]}}\n"
       "    - {id: c, action: allow, when: {tool_name_in: [x, y]}}\n",
       "[WARNING] c (conflict): same matcher as \"a\" (index 0) but action \"deny\" vs \"allow\"; "
       "earlier rule wins\n"},
      {"one finding per pair, in order",
       "  rules:\n"
       "    - {id: a, action: allow, when: {tool_name: \"*\"}}\n"
       "    - {id: b, action: deny, when: {method: ping}}\n"
       "    - {id: c, action: allow, when: {method: ping}}\n",
       "[WARNING] b (unreachable): rule at index 0 (\"a\") has a strictly-looser match and would "
       "fire first\n"
       "[WARNING] c (unreachable): rule at index 0 (\"a\") has a strictly-looser match and would "
       "fire first\n"
       "[WARNING] c (conflict): same matcher as \"b\" (index 1) but action \"deny\" vs \"allow\"; "
       "earlier rule wins\n"},
      {"server-to-client rules that can match nothing",
       "  rules:\n"
       "    - {id: a, action: deny, when: {tool_prefix: fs_, direction: server_to_client}}\n"
       "    - {id: b, action: rate_limit, when: {method: tools/call, direction: server_to_client}}\n"
       "    - {id: c, action: redact, when: {tool_name: x, method: resources/read, direction: "
       "server_to_client}}\n"
       "    - {id: d, action: redact, when: {tool_prefix: vault_, direction: server_to_client}}\n"
       "    - {id: e, action: allow, when: {method: resources/read, direction: server_to_client}}\n"
       "    - {id: f, action: deny, when: {method: sampling/createMessage, direction: "
       "server_to_client}}\n",
       "[WARNING] a (never_matches): server_to_client rule with a tool matcher and action \"deny\" "
       "matches nothing: servers send no tool calls, and only allow and redact rules judge "
       "replies\n"
       "[WARNING] b (never_matches): server_to_client rule for method \"tools/call\" and action "
       "\"rate_limit\" matches nothing: servers never send it, and only allow and redact rules "
       "judge replies\n"
       "[WARNING] c (never_matches): server_to_client rule with a tool matcher and method "
       "\"resources/read\" matches nothing: only tools/call names a tool\n"},
      {"absent when shadows every later rule",
       "  rules:\n"
       "    - {id: all, action: deny}\n"
       "    - {id: fs, action: allow, when: {tool_name: fs_read}}\n"
       "    - {id: back, action: allow, when: {direction: server_to_client}}\n",
       "[WARNING] fs (unreachable): rule at index 0 (\"all\") has a strictly-looser match and "
       "would fire first\n"
       "[WARNING] back (unreachable): rule at index 0 (\"all\") has a strictly-looser match and "
       "would fire first\n"},
      {"empty when, then a catch-all",
       "  rules:\n"
       "    - {id: all, action: deny, when: {}}\n"
       "    - {id: star, action: deny, when: {tool_name: \"*\"}}\n",
       "[WARNING] star (unreachable): rule at index 0 (\"all\") has a strictly-looser match and "
       "would fire first\n"},
      {"directed match-all shadows its own direction only",
       "  rules:\n"
       "    - {id: in, action: deny, when: {direction: client_to_server}}\n"
       "    - {id: out, action: allow, when: {tool_name: x, direction: server_to_client}}\n"
       "    - {id: any, action: allow, when: {tool_name: x}}\n"
       "    - {id: in-x, action: allow, when: {tool_name: x, direction: client_to_server}}\n",
       "[WARNING] in-x (unreachable): rule at index 0 (\"in\") has a strictly-looser match and "
       "would fire first\n"},
      {"claims narrow a when without tools",
       "  rules:\n"
       "    - {id: admins, action: allow, when: {claims: {groups: [admin]}}}\n"
       "    - {id: fs, action: deny, when: {tool_name: fs_read}}\n",
       "ok: no policy lint findings\n"},
  };
  for (const auto& c : cases) {
    auto r = run({"policy", "lint", "--config", config(c.policy)});
    EXPECT_EQ(r.status, 0) << c.label << r.err;
    EXPECT_EQ(r.out, c.want) << c.label;
    EXPECT_EQ(r.err, "") << c.label;
  }
}

TEST_F(PolicyCmd, LintBadConfigExits78) {
  auto r = run({"policy", "lint", "--config", (dir_ / "missing.yaml").string()});
  EXPECT_EQ(r.status, 78);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "halyx policy lint: read config: open " + (dir_ / "missing.yaml").string() +
                       ": no such file or directory\n");

  auto dup = config("  rules:\n    - {id: r1, action: deny}\n    - {id: r1, action: allow}\n");
  r = run({"policy", "lint", "--config", dup});
  EXPECT_EQ(r.status, 78);
  EXPECT_EQ(r.err, "halyx policy lint: validate config: duplicate policy rule id \"r1\"\n");
}

TEST_F(PolicyCmd, TestTextOutputAndStatus) {
  const std::string cfg = config(kRules);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"--tool", "exec_shell"}, 1, "action:  deny\nrule:    block-shell\n"},
      {{"--tool", "fs_read"}, 0, "action:  allow\nrule:    fs-readers\n"},
      {{"--tool", "fs_dir/read"}, 1, "action:  deny\nrule:    default_deny\n"},
      {{"--method", "initialize"}, 0, "action:  allow\n"},
      {{"--tool", "pay_card"}, 0, "action:  redact\nrule:    scrub-cards\nmutated: 95 bytes (redacted)\n"},
      {{"--tool", "deploy"}, 1, "action:  deny\nrule:    default_deny\n"},
      {{"--tool", "deploy", "--groups", " ops, ,dev"}, 0, "action:  allow\nrule:    ops-only\n"},
      {{"--tool", "deploy", "--groups", "ops"}, 1, "action:  deny\nrule:    default_deny\n"},
      {{"--tool", "search"}, 0, "action:  allow\nrule:    throttle\n"},
      {{"--tool", "ui_panel"}, 0, "action:  strip_app\nrule:    ui\n"},
      {{"--tool", "ui_panel", "--direction", "server_to_client"}, 0, "action:  strip_app\nrule:    ui\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"policy", "test", "--config", cfg};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[1];
  }
}

TEST_F(PolicyCmd, TestJSONOutput) {
  const std::string cfg = config(kRules);
  auto r = run({"policy", "test", "--config", cfg, "--tool", "exec_shell", "--json"});
  EXPECT_EQ(r.status, 0);  // a denial is still a successful answer in JSON mode
  EXPECT_EQ(r.out, "{\n  \"action\": \"deny\",\n  \"rule_id\": \"block-shell\"\n}\n");

  r = run({"policy", "test", "--config", cfg, "--tool", "pay_card", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\n  \"action\": \"redact\",\n  \"mutated_body_bytes\": 95,\n  \"rule_id\": "
            "\"scrub-cards\"\n}\n");

  r = run({"policy", "test", "--config", cfg, "--method", "ping", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\n  \"action\": \"allow\",\n  \"rule_id\": \"\"\n}\n");
}

TEST_F(PolicyCmd, TestBodyFromFile) {
  const std::string cfg = config(kRules);
  const std::string body = file(
      "body.json",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"pay_x","arguments":{"card":"1111-2222 3333-4444"}}})");
  auto r = run({"policy", "test", "--config", cfg, "--body", body, "--tool", "exec_shell"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "action:  redact\nrule:    scrub-cards\nmutated: 105 bytes (redacted)\n");

  const std::string bad = file("bad.json", R"({"jsonrpc":"2.0","method":"tools/call"})");
  r = run({"policy", "test", "--config", cfg, "--body", bad});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "halyx policy test: tools/call params required\n");
}

TEST_F(PolicyCmd, TestErrors) {
  const std::string cfg = config(kRules);
  auto r = run({"policy", "test", "--config", cfg});
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.err, "halyx policy test: --tool is required when --method=tools/call\n");
  EXPECT_EQ(r.out, "");

  r = run({"policy", "test", "--config", cfg, "--bogus"});
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.err, "halyx policy test: flag provided but not defined: -bogus\n");

  r = run({"policy", "test", "--config", (dir_ / "nope.yaml").string(), "--tool", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "halyx policy test: read config: open " + (dir_ / "nope.yaml").string() +
                       ": no such file or directory\n");

  // A redaction pattern that does not compile fails when the engine is built.
  const std::string badRedact = config(
      "  rules:\n"
      "    - id: r\n      action: redact\n      redact:\n        - regex: \"(\"\n",
      "bad-redact.yaml");
  r = run({"policy", "test", "--config", badRedact, "--tool", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "halyx policy test: error parsing regexp: missing closing ): `(`\n");
}

TEST_F(PolicyCmd, Explain) {
  const std::string cfg = config(
      "  default_action: deny\n"
      "  rules:\n"
      "    - {id: fs, action: allow, when: {tool_prefix: fs_}}\n"
      "    - {id: any, action: deny, when: {tool_name: \"*\"}}\n"
      "    - {id: ops, action: allow, when: {claims: {groups_in: [ops]}}}\n"
      "    - {id: writes, action: strip_app, when: {tool_glob: \"fs_w*\"}}\n");
  auto r = run({"policy", "explain", "--config", cfg, "--tool", "fs_write"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "request: method=tools/call tool=fs_write direction=client_to_server\n"
            "rules:\n"
            "  [ WINS ] fs \u2014 action=allow\n"
            "  [SHADOW] any \u2014 action=deny\n"
            "  [      ] ops \u2014 action=allow\n"
            "  [SHADOW] writes \u2014 action=strip_app\n"
            "decision: allow (rule \"fs\")\n");

  // The default line ignores the exempt methods.
  const std::string def = config("  default_action: deny\n  rules:\n"
                                 "    - {id: fs, action: allow, when: {tool_prefix: fs_}}\n",
                                 "default.yaml");
  r = run({"policy", "explain", "--config", def, "--method", "initialize", "--direction",
           "server_to_client"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "request: method=initialize tool= direction=server_to_client\n"
            "rules:\n"
            "  [      ] fs \u2014 action=allow\n"
            "decision: default-deny\n");

  const std::string none = config("  rules: []\n", "none.yaml");
  r = run({"policy", "explain", "--config", none, "--tool", "x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "request: method=tools/call tool=x direction=client_to_server\nrules:\n"
            "decision: default-allow\n");

  r = run({"policy", "explain", "--config", none});
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.err, "halyx policy explain: --tool is required when --method=tools/call\n");

  r = run({"policy", "explain", "--config", (dir_ / "nope.yaml").string(), "--tool", "x"});
  EXPECT_EQ(r.status, 1);
}

}  // namespace
