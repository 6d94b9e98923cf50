// The tool index end to end: the official SDK's reference server and two mock MCP servers (one
// answering with event streams, one paging its list) fill the gateway's index through the
// session handshake; mcp_search finds a tool of each, `halyx tools search` ranks exactly as
// mcp_search does, and the upstream commands reach the same servers.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "serve_fixture.h"

namespace halyx::gatewaytest {
namespace {

// An empty HALYX_SOURCE_DIR counts as unset, so both cases fall back to the directory compiled in.
// SetUp builds the path of the npm helpers from the result.
std::string sourceDir() {
  const char* v = std::getenv("HALYX_SOURCE_DIR");
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(HALYX_DEFAULT_SOURCE_DIR);
}

std::string tool(const std::string& name, const std::string& desc) {
  return R"({"name":")" + name + R"(","description":")" + desc +
         R"(","inputSchema":{"type":"object"}})";
}

// Gives a test three upstreams, everything, alpha and beta, and a config naming them. SetUp does
// not start a gateway on that config: a test that needs one calls start itself, while the commands
// can run on the file alone.
class ToolsTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    const std::string npm = sourceDir() + "/tests/npm";
    testsupport::ProcessOptions po;
    // Port 0 lets the system choose a free port, which is why the real number is read back from
    // stderr below.
    po.env = {"PORT=0"};
    // Node loads the --import module before the server script, so that option has to come before
    // the script's path. What follows the path is the script's own argument.
    everything_ = std::make_unique<ChildProcess>(
        "node",
        std::vector<std::string>{
            "--import", "file://" + npm + "/bind_loopback.mjs",
            npm + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js",
            "streamableHttp"},
        po);
    ASSERT_EQ(everything_->StartError(), "");
    ASSERT_TRUE(everything_->WaitForStderr("peer listening", 20s)) << everything_->Stderr();
    const std::string err = everything_->Stderr();
    const std::string mark = "peer listening 127.0.0.1:";
    // The wait above matched only the first two words; the longer mark also pins the loopback
    // address and ends right where the port's digits begin.
    const size_t at = err.find(mark);
    ASSERT_NE(at, std::string::npos) << err;
    const size_t digits = at + mark.size();
    const std::string port = err.substr(digits, err.find_first_not_of("0123456789", digits) - digits);
    ASSERT_FALSE(port.empty()) << err;
    everythingURL_ = "http://127.0.0.1:" + port;

    // Alpha spreads its two tools over two pages, so alpha_close_issue gets into an index only if
    // the list is followed past its first page.
    alpha_.SetScript(testsupport::MCPServer(
        {.pages = {"[" + tool("alpha_create_issue", "Create an issue in the tracker") + "]",
                   "[" + tool("alpha_close_issue", "Close an issue") + "]"}}));
    // Beta has one tool, answers as an event stream and hands out a session id, which covers the
    // two things alpha's script does not ask for.
    upstream_.SetScript(testsupport::MCPServer(
        {.pages = {"[" + tool("beta_search_issue", "Search the issue tracker") + "]"},
         .sse = true,
         .session = "beta-session"}));
    config_ = dir_ + "/tools.yaml";
    port_ = PortHolder(false).port();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a process reads it. Alpha's URL gets a trailing slash here that the expected ping error
    // repeats. The default upstream is everything, so a call that arrives at alpha cannot have
    // come there by default. The hour between refreshes is far longer than the waits in these
    // tests.
    std::ofstream(config_) << "listen: \"127.0.0.1:" << port_ << "\"\n"
                           << "upstreams:\n"
                           << "  - name: everything\n    url: " << everythingURL_ << "\n"
                           << "  - name: alpha\n    url: " << alpha_.URL() << "/\n"
                           << "  - name: beta\n    url: " << upstream_.URL() << "\n"
                           << "default_upstream: everything\n"
                           << "audit:\n  path: " << audit_ << "\n"
                           << "tool_search:\n  enabled: true\n  mode: synthesize\n"
                           << "  refresh_interval: 1h\n";
  }
  void TearDown() override {
    // Dropped here because the member would otherwise outlive the base class's teardown and go
    // only with the fixture object.
    everything_.reset();
    ServeTest::TearDown();
  }

  testsupport::ProcessResult halyx(std::vector<std::string> args) {
    args.insert(args.begin() + 2, {"--config", config_});  // flags before the query words
    testsupport::ProcessOptions po;
    po.timeout = 60s;
    return testsupport::RunProcess(halyxBinary(), args, po);
  }

  // The names mcp_search returns, in rank order.
  std::vector<std::string> mcpSearch(const std::string& query, int limit) {
    boost::json::object args{{"query", query}, {"limit", limit}};
    boost::json::object params{{"name", "mcp_search"}, {"arguments", args}};
    boost::json::object msg{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "tools/call"},
                            {"params", params}};
    // The search goes through the gateway as an ordinary tools/call, the way an MCP client would
    // send it.
    Reply r = request("POST", "/mcp", boost::json::serialize(msg));
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    // The failed expectation above does not stop the function, so it returns an empty list here
    // rather than parse an error body.
    if (r.status != 200) return out;
    auto v = boost::json::parse(r.body);
    auto text = v.at("result").at("content").at(0).at("text").as_string();
    // The tool list is JSON inside a JSON string: the outer parse yields the text of the first
    // content item, and that text has to be parsed again to get the array.
    const boost::json::value list = boost::json::parse(text);
    for (const auto& t : list.as_array()) {
      out.emplace_back(t.at("name").as_string());
    }
    return out;
  }

  std::unique_ptr<ChildProcess> everything_;
  // Kept without a trailing slash, since the config takes it in this form and the ping test
  // compares the reported URL with it exactly.
  std::string everythingURL_;
  testsupport::MockUpstream alpha_;  // upstream_ (from the fixture) is "beta"
  std::string config_;
};

TEST_F(ToolsTest, IndexFilledFromEveryUpstreamAndRankingsAgree) {
  start({"serve", "--config", config_});
  // The lambda below looks into this vector by reference, so each new poll result is seen by the
  // next check without passing it along.
  std::vector<std::string> all;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto has = [&](const std::string& n) { return std::find(all.begin(), all.end(), n) != all.end(); };
  // Leaves early if the gateway exits. The assertion after the loop then fails with its stderr
  // instead of the test waiting out the 30 seconds.
  while (std::chrono::steady_clock::now() < deadline && child_->Running()) {
    // Health is asked first because mcpSearch records a test failure on a status other than 200,
    // and that would stay even if a later poll succeeded.
    if (get("/healthz").status == 200) {
      // The empty query with a limit far above the number of tools stands for the whole index,
      // which is expected in name order.
      all = mcpSearch("", 1000);
      // One name for each upstream; alpha's is the one from its second page.
      if (has("echo") && has("alpha_close_issue") && has("beta_search_issue")) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(has("echo") && has("alpha_create_issue") && has("alpha_close_issue") &&
              has("beta_search_issue"))
      << child_->Stderr();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));

  // A search finds a tool of each upstream, and the command ranks exactly alike.
  for (const std::string query : {"issue tracker echo", "echo", "close issue", "sum numbers"}) {
    const auto viaGateway = mcpSearch(query, 50);
    // The command gets the same query and the same limit of 50 as the gateway, so a difference
    // between the two lists comes from matching or ranking and not from where they are cut.
    auto res = halyx({"tools", "search", "--json", "--limit", "50", query});
    ASSERT_EQ(res.status, 0) << res.err;
    std::vector<std::string> viaCommand;
    auto v = boost::json::parse(res.out);
    for (const auto& t : v.at("results").as_array()) viaCommand.emplace_back(t.at("name").as_string());
    EXPECT_EQ(viaCommand, viaGateway) << query;
    // The member is present but null when no upstream failed, so the rankings were compared over
    // complete indexes.
    EXPECT_TRUE(v.at("upstream_errors").is_null()) << res.out;
  }
  // The first two tools match both "issue" and "tracker", while alpha_close_issue matches only
  // "issue". The reference server's echo matches the remaining word; its place is left open and
  // just its presence is checked.
  const auto mixed = mcpSearch("issue tracker echo", 50);
  ASSERT_GE(mixed.size(), 3u);
  EXPECT_EQ(mixed[0], "alpha_create_issue");  // "issue" and "tracker"
  EXPECT_EQ(mixed[1], "beta_search_issue");
  EXPECT_NE(std::find(mixed.begin(), mixed.end(), "echo"), mixed.end());

  // A reload replaces index and refresher; the new index starts with the tools already known.
  ASSERT_TRUE(child_->Signal(SIGHUP));
  ASSERT_TRUE(child_->WaitForStderr("config reloaded", 10s)) << child_->Stderr();
  // Asked only after the reload was reported, or the old index might still answer. The lists
  // served by the upstreams do not change, so the new index must equal the old one whether or not
  // its first refresh is done.
  EXPECT_EQ(mcpSearch("", 1000), all);

  // A call of a tool no route names goes to the upstream that offered it.
  const size_t before = alpha_.RequestCount();
  Reply r = request("POST", "/mcp",
                    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"alpha_close_issue","arguments":{}}})");
  EXPECT_EQ(r.status, 400);  // the mock wants its own session
  // The refresher the reload started may poll the same upstream meanwhile: count the calls only.
  auto reqs = alpha_.Requests();
  size_t calls = 0;
  // A refresh may add requests of its own after the mark, so the total count says nothing. Exactly
  // one tools/call must be among them, and it must carry the name that was asked for.
  for (size_t i = before; i < reqs.size(); ++i) {
    if (reqs[i].body.find(R"("method":"tools/call")") != std::string::npos) {
      ++calls;
      EXPECT_NE(reqs[i].body.find("alpha_close_issue"), std::string::npos);
    }
  }
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(stop(), 0);
}

TEST_F(ToolsTest, Commands) {
  auto list = halyx({"tools", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.err, "");
  EXPECT_TRUE(list.out.starts_with("NAME ")) << list.out;
  // The newline ties the name to the start of a row and the blank to its end, so a longer name
  // containing it would not match.
  EXPECT_NE(list.out.find("\nalpha_close_issue "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(" everything "), std::string::npos) << list.out;

  // Two separate arguments form one query. Alpha_close_issue has both words and so comes first,
  // with its description indented on the next line.
  auto search = halyx({"tools", "search", "close", "issue"});
  ASSERT_EQ(search.status, 0) << search.err;
  EXPECT_TRUE(search.out.starts_with("1. alpha_close_issue (alpha)\n   Close an issue\n"))
      << search.out;

  auto ping = halyx({"upstream", "ping", "--name", "everything", "--json"});
  ASSERT_EQ(ping.status, 0) << ping.out << ping.err;
  auto v = boost::json::parse(ping.out);
  // The reference server's exact number of tools is left open; more than 3 is already more than
  // either mock offers.
  EXPECT_GT(v.at("tools_count").as_int64(), 3);
  EXPECT_EQ(v.at("url").as_string(), everythingURL_);

  // Beta answers with event streams, so this ping reads its tool list from one. The time taken
  // varies, which is why the output is checked at its start and end and not as a whole.
  auto pingBeta = halyx({"upstream", "ping", "--name", "beta"});
  ASSERT_EQ(pingBeta.status, 0) << pingBeta.err;
  EXPECT_TRUE(pingBeta.out.starts_with("ok: beta (" + upstream_.URL() + ") \u2014 1 tools in "))
      << pingBeta.out;
  EXPECT_TRUE(pingBeta.out.ends_with("first tools:\n  - beta_search_issue\n")) << pingBeta.out;

  // One upstream down: a warning, the others listed.
  alpha_.Always([] {
    testsupport::MockReply r;
    r.status = 503;
    return r;
  }());
  list = halyx({"tools", "list"});
  // Two of three upstreams still answer, so the command succeeds and the failure goes to stderr
  // alone. When the only upstream fails, as in the Edges test, the status is 1.
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.err, "warning: alpha: HTTP 503 Service Unavailable\n");
  EXPECT_EQ(list.out.find("alpha_"), std::string::npos);

  auto pingDown = halyx({"upstream", "ping", "--name", "alpha"});
  // A ping asks for one upstream by name, so its failure is the command's failure, unlike in the
  // list above.
  EXPECT_EQ(pingDown.status, 1);
  EXPECT_EQ(pingDown.err, "halyx upstream ping: " + alpha_.URL() + "/: http 503\n");
}


// The commands' edges over the fixture's one mock upstream, named "mock".
class ToolsCommandTest : public ServeTest {
 protected:
  testsupport::ProcessResult halyx(std::vector<std::string> args) {
    // The tests of this class do not start a gateway, so the listen address merely completes the
    // config. The flag goes in after the second argument, before the query words.
    args.insert(args.begin() + 2, {"--config", writeConfig("127.0.0.1:7332")});
    testsupport::ProcessOptions po;
    po.timeout = 60s;
    return testsupport::RunProcess(halyxBinary(), args, po);
  }
};

TEST_F(ToolsCommandTest, Edges) {
  // 61 bytes whose cut at 57 falls inside a two-byte character: cut before it.
  const std::string long61 = std::string(56, 'a') + "\xc3\xa9" + "bcd";
  // Sixty bytes is the longest description the table is expected to show uncut.
  const std::string exact60 = std::string(60, 'b');
  // The four issue tools differ only in the last letter of their names, so a limit of 3 must drop
  // exactly issue_d.
  upstream_.SetScript(testsupport::MCPServer(
      {.pages = {"[" + tool("t_long", long61) + "," + tool("t_exact", exact60) + "," +
                 tool("issue_a", "issue") + "," + tool("issue_b", "issue") + "," +
                 tool("issue_c", "issue") + "," + tool("issue_d", "issue") + "]"}}));

  auto none = halyx({"tools", "search"});
  EXPECT_EQ(none.status, 64);
  EXPECT_EQ(none.err, "halyx tools search: usage: halyx tools search [flags] <query>\n");
  // Has to be checked before the next command runs: a missing query is refused as a usage error,
  // status 64, without contacting the upstream.
  EXPECT_EQ(upstream_.RequestCount(), 0u);

  auto list = halyx({"tools", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  // The name column is 9 wide, the 7 letters of t_exact plus two blanks. The text would keep 57
  // bytes and three dots, 60 in all, but byte 57 is the first half of the two-byte character, so
  // 56 remain.
  EXPECT_NE(list.out.find("t_long   mock      " + std::string(56, 'a') + "...\n"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("t_exact  mock      " + exact60 + "\n"), std::string::npos) << list.out;

  auto limited = halyx({"tools", "search", "--limit", "3", "issue"});
  ASSERT_EQ(limited.status, 0) << limited.err;
  EXPECT_EQ(limited.out,
            "1. issue_a (mock)\n   issue\n2. issue_b (mock)\n   issue\n3. issue_c (mock)\n   issue\n");
  // Flags end at the first query word. Here --json is still a flag, but --limit and 3 become words
  // of the query, so no limit of 3 applies and all four issue tools come back.
  auto words = halyx({"tools", "search", "--json", "issue", "--limit", "3"});
  ASSERT_EQ(words.status, 0) << words.err;
  auto v = boost::json::parse(words.out);
  EXPECT_EQ(v.at("query").as_string(), "issue --limit 3");
  EXPECT_EQ(v.at("results").as_array().size(), 4u);  // "3" and "limit" match nothing more

  // The words are joined with one blank and printed as a quoted string, so the quotes inside the
  // query come out escaped. Finding nothing is still a success.
  auto nothing = halyx({"tools", "search", "zzz", "\"q\""});
  ASSERT_EQ(nothing.status, 0);
  EXPECT_EQ(nothing.out, "no matches for \"zzz \\\"q\\\"\"\n");

  auto ups = halyx({"upstream", "list", "--json"});
  ASSERT_EQ(ups.status, 0);
  EXPECT_EQ(ups.out, "{\n  \"upstreams\": [\n    {\n      \"name\": \"mock\",\n      \"url\": \"" +
                         upstream_.URL() + "\",\n      \"default\": true\n    }\n  ]\n}\n");
  // The URL column is as wide as the URL plus two blanks. The header's three letters leave size +
  // 2 - 3 blanks to fill, hence size - 1.
  auto table = halyx({"upstream", "list"});
  EXPECT_EQ(table.out, "NAME  URL" + std::string(upstream_.URL().size() - 1, ' ') +
                           "DEFAULT\nmock  " + upstream_.URL() + "  yes\n");

  // A name that is not configured is an ordinary failure, status 1; leaving the name out is a
  // usage error, status 64.
  auto unknown = halyx({"upstream", "ping", "--name", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "halyx upstream ping: no upstream named \"nope\" (run `halyx upstream list`)\n");
  auto noName = halyx({"upstream", "ping"});
  EXPECT_EQ(noName.status, 64);

  // With --json a failed ping still prints a whole object on stdout, and the exit status tells of
  // the failure too.
  testsupport::MockReply refused;
  refused.status = 401;
  upstream_.Always(refused);
  auto ping = halyx({"upstream", "ping", "--name", "mock", "--json"});
  EXPECT_EQ(ping.status, 1);
  EXPECT_EQ(ping.out, "{\n  \"error\": \"http 401\",\n  \"name\": \"mock\",\n  \"ok\": false,\n  \"url\": \"" +
                          upstream_.URL() + "\"\n}\n");
  auto down = halyx({"tools", "list"});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.err,
            "halyx tools list: toolindex: all 1 attempted upstream(s) failed: mock: HTTP 401 "
            "Unauthorized\n");
}
// What an upstream names and describes reaches the terminal escaped; its URL's password and
// token never reach the output at all.
TEST_F(ToolsCommandTest, HostileNamesEscapedURLCredentialsMasked) {
  // The raw literals leave the escapes for the JSON reader, so the command receives real control
  // characters: escape, bell, carriage return, the C1 control U+009B and the direction marks
  // U+202E and U+2066.
  upstream_.SetScript(testsupport::MCPServer(
      {.pages = {"[" + tool(R"(evil\u001b[2J\u001b]0;owned\u0007\r\u202egpj.exe\u009b1m)",
                            R"(line one\nline two\u001b[8m\u2066)") +
                 "]"}}));
  const std::string url = "http://svc:up-pw-1@" + upstream_.URL().substr(7) + "/?token=up-tok-2";
  const std::string cfg = dir_ + "/hostile.yaml";
  std::ofstream(cfg) << "listen: \"127.0.0.1:7332\"\nupstreams:\n  - name: mock\n    url: " << url
                     << "\ndefault_upstream: mock\naudit:\n  path: " << audit_ << "\n";
  // Does what halyx does but with this test's own config, as the fixture's config lacks the
  // credentials.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 2, {"--config", cfg});
    testsupport::ProcessOptions po;
    po.timeout = 60s;
    return testsupport::RunProcess(halyxBinary(), args, po);
  };
  const std::string name = R"(evil\x1b[2J\x1b]0;owned\a\r\u202egpj.exe\u009b1m)";
  const std::string masked = "http://svc:<redacted>@" + upstream_.URL().substr(7) + "/?token=<redacted>";
  auto list = run({"tools", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  // Table cells keep to their line: the carriage return is a blank there.
  const std::string cell = R"(evil\x1b[2J\x1b]0;owned\a \u202egpj.exe\u009b1m)";
  // A newline in the description becomes a blank in the table as well, so one tool stays on one
  // row.
  EXPECT_NE(list.out.find("\n" + cell + "  mock      line one line two\\x1b[8m\\u2066\n"),
            std::string::npos)
      << list.out;
  auto search = run({"tools", "search", "evil"});
  ASSERT_EQ(search.status, 0) << search.err;
  // The search output is not a table: the carriage return in the name shows as \r, and the newline
  // in the description stays a real line break.
  EXPECT_EQ(search.out, "1. " + name + " (mock)\n   line one\nline two\\x1b[8m\\u2066\n");
  auto ping = run({"upstream", "ping", "--name", "mock"});
  ASSERT_EQ(ping.status, 0) << ping.err;
  EXPECT_TRUE(ping.out.starts_with("ok: mock (" + masked + ") \u2014 1 tools in ")) << ping.out;
  EXPECT_TRUE(ping.out.ends_with("first tools:\n  - " + name + "\n")) << ping.out;
  // The comparisons above cover the expected places; this looks through the whole output for the
  // raw characters and the password.
  for (const auto& r : {list, search, ping}) {
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\u202e"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("up-pw-1"), std::string::npos) << r.out;
  }
  upstream_.Always([] {
    testsupport::MockReply r;
    r.status = 503;
    return r;
  }());
  auto down = run({"upstream", "ping", "--name", "mock"});
  EXPECT_EQ(down.status, 1);
  // The failure takes another path, to stderr, and must mask the URL in the same way.
  EXPECT_EQ(down.err, "halyx upstream ping: " + masked + ": http 503\n");
}
}  // namespace
}  // namespace halyx::gatewaytest
