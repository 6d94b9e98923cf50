/*
 * Checks how tool lists are fetched from MCP upstreams over HTTP and merged into one index. The
 * lower half of the path is a single poll against a scripted mock server: handshake, page walk,
 * size limits and errors. The upper half is a refresh pass over several upstreams, which keeps
 * per-upstream back-off state and replaces the index when it has something to put there. Most
 * refresher tests run passes by hand on a clock they move themselves; the last one runs the real
 * timer loop on its own thread.
 */
#include "toolindex/refresher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async.h"
#include "base/log.h"
#include "net/http_client.h"
#include "support/log_capture.h"
#include "support/mock_upstream.h"

namespace halyx::toolindex {
namespace {

using testsupport::MCPServer;
using testsupport::MCPServerOptions;
using testsupport::MockReply;
using testsupport::MockUpstream;
using testsupport::RecordedRequest;
using namespace std::chrono_literals;

// Both arguments are pasted in unescaped, so they must hold nothing that JSON would need to
// escape, such as a quote.
std::string toolJSON(const std::string& name, const std::string& desc = "") {
  return R"({"name":")" + name + R"(","description":")" + desc + R"(","inputSchema":{"type":"object"}})";
}

// An empty query returns the whole index in name order, so the expected lists are sorted by name
// and not by upstream.
std::vector<std::string> names(const Index& idx) {
  std::vector<std::string> out;
  for (const auto& t : idx.Search("", 0)) out.push_back(t.Name + "@" + t.Upstream);
  return out;
}

// Names a request by its JSON-RPC method, or by its HTTP method when it is not a POST, so the
// closing DELETE can stand in the same list as the calls.
std::string methodOf(const RecordedRequest& r) {
  if (r.method != "POST") return r.method;
  const size_t at = r.body.find(R"("method":")");
  if (at == std::string::npos) return "?";
  // The searched text, quotes and colon included, is 10 characters long, so this is the first
  // character of the value. It matches compact JSON only: a space after the colon would give "?".
  const size_t start = at + 10;
  return r.body.substr(start, r.body.find('"', start) - start);
}

// A refresher over the given upstreams with a clock the test moves.
struct Rig {
  // The hour-long interval plays no part, since passes are run through Refresh and not by the
  // timer. The clock function captures this, so a Rig has to stay where it was built.
  explicit Rig(std::vector<UpstreamSpec> ups) {
    RefresherOptions o;
    o.now = [this] { return base::Time::FromUnixNanos(clock.load()); };
    r = std::make_shared<Refresher>(idx, std::move(ups), std::chrono::hours(1), o);
  }
  base::Status Refresh() { return base::RunSync(r->RefreshOnce()); }
  // The tick count is added straight to a clock in nanoseconds, so it relies on base::Duration
  // counting nanoseconds.
  void Advance(base::Duration d) { clock += d.count(); }

  // An arbitrary fixed start, in nanoseconds since the Unix epoch. Time stands still during a
  // pass, which lets tests compare back-off times exactly.
  std::atomic<int64_t> clock{1'700'000'000'000'000'000};
  std::shared_ptr<Index> idx = std::make_shared<Index>();
  std::shared_ptr<Refresher> r;
};

TEST(PollTools, HandshakeSessionAndDelete) {
  MockUpstream up;
  up.SetScript(MCPServer({.pages = {"[" + toolJSON("a", "first tool") + "]"}}));
  net::HttpClient client;
  auto got = base::RunSync(PollTools(client, up.URL() + "/mcp", {}, {}));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->tools.size(), 1u);
  EXPECT_EQ(got->tools[0].Name, "a");
  EXPECT_EQ(got->tools[0].Description, "first tool");
  EXPECT_EQ(got->tools[0].InputSchema, R"({"type":"object"})");

  auto reqs = up.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  std::vector<std::string> methods;
  for (const auto& q : reqs) methods.push_back(methodOf(q));
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "notifications/initialized",
                                                "tools/list", "DELETE"}));
  EXPECT_NE(reqs[0].body.find(R"("protocolVersion":"2025-06-18")"), std::string::npos);
  // The session ID is assigned in the reply to initialize, so the first request cannot carry one;
  // the requests after it must.
  EXPECT_FALSE(reqs[0].HasHeader("Mcp-Session-Id"));
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].target, "/mcp");
    EXPECT_EQ(reqs[i].Header("Accept"), "application/json, text/event-stream");
    if (i == 0) continue;
    EXPECT_EQ(reqs[i].Header("Mcp-Session-Id"), "sess-1");
    EXPECT_EQ(reqs[i].Header("MCP-Protocol-Version"), "2025-06-18");
  }
  // The id is 1 because initialize used 0 and a notification has none. The first page is asked for
  // without any params.
  EXPECT_EQ(reqs[2].body, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(reqs[2].Header("Content-Type"), "application/json");
}

TEST(PollTools, EventStreamRepliesAndPages) {
  MockUpstream up;
  up.SetScript(MCPServer({.pages = {"[" + toolJSON("a") + "]", "[" + toolJSON("b") + "]",
                                    "[" + toolJSON("c") + "]"},
                          .sse = true}));
  net::HttpClient client;
  auto got = base::RunSync(PollTools(client, up.URL() + "/mcp", {}, {}));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->tools.size(), 3u);
  EXPECT_EQ(got->tools[2].Name, "c");
  EXPECT_EQ(got->pages, 3);
  auto reqs = up.Requests();
  // Requests 0 and 1 are the handshake and 2 asks for the first page, so 3 is the first to carry a
  // cursor, the one page one returned.
  EXPECT_NE(reqs[3].body.find(R"("params":{"cursor":"c1"})"), std::string::npos);
}

TEST(PollTools, RepeatedCursorEndsTheWalk) {
  MockUpstream up;
  up.SetScript(MCPServer({.pages = {"[" + toolJSON("a") + "]", "[" + toolJSON("b") + "]"},
                          .cursors = {"x", "x"}}));
  net::HttpClient client;
  auto got = base::RunSync(PollTools(client, up.URL() + "/mcp", {}, {}));
  ASSERT_TRUE(got) << got.error().message();
  // The second page returns the cursor "x" that the first had already given. The walk stops there,
  // and the tools of both pages are kept.
  EXPECT_EQ(got->pages, 2);
  EXPECT_EQ(got->tools.size(), 2u);
}

// An upstream whose every tools/list page (numbered from 0, counted in `n`) lists the tools
// `page(i)` gives and points at a next page.
void servePagesForever(MockUpstream& up, std::atomic<int>& n,
                       std::function<std::string(int)> page) {
  up.SetScript([&n, page = std::move(page), base = MCPServer({})](const RecordedRequest& req) {
    // Only tools/list is replaced; the handshake and the DELETE still get the ordinary mock's
    // answers.
    if (methodOf(req) != "tools/list") return base(req);
    // The counter is both the page number and the source of the next cursor. Cursors n0, n1 and so
    // on all differ, so the repeated-cursor rule cannot end the walk and only a limit can.
    const int i = n++;
    return testsupport::JSONResult(
        req.body, R"({"tools":[)" + page(i) + R"(],"nextCursor":"n)" + std::to_string(i) + R"("})");
  });
}

TEST(PollTools, PageWalkIsBounded) {
  MockUpstream up;
  std::atomic<int> n{0};
  servePagesForever(up, n, [](int i) { return toolJSON("t" + std::to_string(i)); });
  net::HttpClient client;
  auto got = base::RunSync(PollTools(client, up.URL() + "/mcp", {}, {}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->pages, kMaxToolPages);
  // The server's own count shows that no page was requested beyond those reported.
  EXPECT_EQ(n.load(), kMaxToolPages);
}

// One upstream cannot fill the gateway's memory: a tool over the per-tool size is left out, and
// the walk stops at the tool count or the list size, asking for no further page.
TEST(PollTools, ListsAreCapped) {
  MockUpstream up;
  std::atomic<int> n{0};
  // Each page lists a small tool, one with a 2000-byte description and another small one, so an
  // oversized tool sits between two that fit.
  servePagesForever(up, n, [](int i) {
    return toolJSON("a" + std::to_string(i)) + "," +
           toolJSON("huge" + std::to_string(i), std::string(2000, 'x')) + "," +
           toolJSON("b" + std::to_string(i));
  });
  net::HttpClient client;
  PollOptions po;
  po.maxToolBytes = 1000;
  po.maxTools = 5;
  auto got = base::RunSync(PollTools(client, up.URL() + "/mcp", {}, po));
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> got_names;
  for (const auto& t : got->tools) got_names.push_back(t.Name);
  // Pages 0 and 1 give two tools each and a2 is the fifth. On page 2 the huge tool is still
  // counted as oversized, which makes three, and b2 is the one that finds the list full. Three
  // pages are therefore requested.
  EXPECT_EQ(got_names, (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2"}));
  EXPECT_EQ(got->oversized, 3u);
  EXPECT_TRUE(got->truncated);
  EXPECT_EQ(n.load(), 3);
  // The message gives both limits, including the one not reached: 33554432 bytes, or 32 MiB, is
  // the default list size, which these options leave alone.
  EXPECT_EQ(got->cut, "3 tool(s) over 1000 bytes left out; list cut at 5 tools (limits: 5 tools, "
                      "33554432 bytes)");

  // Resetting the counter also restarts the page numbers, so the next walk begins with a0 again.
  n = 0;
  po = {};
  // Room for two small tools. After a0 the next on the page is huge0, which the default per-tool
  // limit lets through but which does not fit the rest. The list ends there, so b0 is not taken
  // although it would fit.
  po.maxListBytes = 2 * ToolBytes(Tool{"a0", "", R"({"type":"object"})", ""});
  got = base::RunSync(PollTools(client, up.URL() + "/mcp", {}, po));
  ASSERT_TRUE(got) << got.error().message();
  // The second tool of the page no longer fits the list's size.
  ASSERT_EQ(got->tools.size(), 1u);
  EXPECT_EQ(got->tools[0].Name, "a0");
  EXPECT_TRUE(got->truncated);
  EXPECT_EQ(n.load(), 1);
}

TEST(PollTools, ServerWithoutSessions) {
  // "initialize" unknown to the server: the list is asked for without a session, none deleted.
  MockUpstream up;
  up.SetScript([](const RecordedRequest& req) {
    if (methodOf(req) == "initialize") {
      MockReply r;
      r.body = R"({"jsonrpc":"2.0","id":0,"error":{"code":-32601,"message":"method not found"}})";
      return r;
    }
    return testsupport::JSONResult(req.body, R"({"tools":[)" + toolJSON("solo") + "]}");
  });
  net::HttpClient client;
  auto got = base::RunSync(PollTools(client, up.URL() + "/mcp", {}, {}));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->tools.size(), 1u);
  // Just initialize and tools/list: without a session, neither the initialized notification nor
  // the DELETE is sent.
  EXPECT_EQ(up.RequestCount(), 2u);
}

TEST(PollTools, Failures) {
  struct Case {
    std::string name;
    MockReply reply;
    std::string want;
  };
  MockReply s503;
  s503.status = 503;
  MockReply garbage;
  // Sent in place of an HTTP response, so the failure comes from the HTTP client and not from
  // parsing a body.
  garbage.raw = "\x01\x02 not http at all\r\n\r\n";
  MockReply notJSON;
  notJSON.body = "<html>hello</html>";
  MockReply rpcErr;
  rpcErr.body = R"({"jsonrpc":"2.0","id":0,"result":{}})";
  MockReply big;
  // Ten bytes over the limit of 4194304, which is 4 MiB; the error names the size and not the
  // blank content.
  big.body = std::string(kMaxPollReplyBytes + 10, ' ');
  // A comment line carries no data, so the stream ends without an answer to initialize, which is
  // request 0.
  MockReply sseEmpty = testsupport::SSEReply({": just a comment\n\n"});
  for (const Case& c : std::vector<Case>{
           {"503", s503, "HTTP 503 Service Unavailable"},
           {"garbage", garbage, "http client"},
           {"not json", notJSON, "parse response: "},
           {"too big", big, "parse response: reply longer than 4194304 bytes"},
           {"sse without reply", sseEmpty, "parse response: no reply to request 0"},
       }) {
    MockUpstream up;
    // The same reply goes to whatever is asked, so not even the handshake can succeed.
    up.Always(c.reply);
    net::HttpClient client;
    auto got = base::RunSync(PollTools(client, up.URL() + "/mcp", {}, {}));
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().message().find(c.want), std::string::npos)
        << c.name << ": " << got.error().message();
  }
  // A JSON-RPC error answering tools/list.
  MockUpstream up;
  // This local does not hide the namespace in base::RunSync below: a name before :: is looked up
  // only among namespaces and types.
  auto base = MCPServer({});
  up.SetScript([&](const RecordedRequest& req) {
    if (methodOf(req) != "tools/list") return base(req);
    MockReply r;
    r.body = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"boom"}})";
    return r;
  });
  net::HttpClient client;
  auto got = base::RunSync(PollTools(client, up.URL() + "/mcp", {}, {}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "JSON-RPC error -32000: boom");
  // The session opened was still ended.
  EXPECT_EQ(methodOf(up.Requests().back()), "DELETE");
}

TEST(Refresher, MergeFirstUpstreamKeepsADuplicatedName) {
  MockUpstream a, b;
  a.SetScript(MCPServer({.pages = {"[" + toolJSON("search", "from a") + "," + toolJSON("only_a") + "]"}}));
  b.SetScript(MCPServer({.pages = {"[" + toolJSON("search", "from b") + "," + toolJSON("only_b") + "]"}, .sse = true}));
  // The order given here decides who wins a shared name. B's URL ends in a slash and A's does not,
  // and both must work.
  Rig rig({{"A", a.URL()}, {"B", b.URL() + "/"}});
  testsupport::LogCapture logs;
  // Debug logging is on only around the pass that is expected to report the duplicate.
  base::log::EnableDebugForTest(true);
  ASSERT_TRUE(rig.Refresh());
  base::log::EnableDebugForTest(false);
  EXPECT_EQ(names(*rig.idx), (std::vector<std::string>{"only_a@A", "only_b@B", "search@A"}));
  EXPECT_EQ(rig.idx->Search("from", 0)[0].Description, "from a");
  const auto dup = logs.With("toolindex: duplicate tool name; first wins");
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_NE(dup[0].find("kept_upstream=A"), std::string::npos);
  EXPECT_NE(dup[0].find("skipped_upstream=B"), std::string::npos);
  const auto st = rig.r->Stats();
  EXPECT_EQ(st.Refreshes, 1);
  // Four tools were listed, but the second "search" was dropped before counting. A dropped
  // duplicate is not an error either, as the next check shows.
  EXPECT_EQ(st.ToolCount, 3u);
  EXPECT_TRUE(st.LastErrors.empty());
}

// A cut list is named in a warning; the whole index is held to its size across upstreams.
TEST(Refresher, CapsCutListsWithAWarningNamingTheUpstream) {
  MockUpstream a, b;
  a.SetScript(MCPServer({.pages = {"[" + toolJSON("a1") + "," + toolJSON("big", std::string(500, 'd')) +
                                   "]"}}));
  b.SetScript(MCPServer({.pages = {"[" + toolJSON("b1") + "," + toolJSON("b2") + "]"}}));
  RefresherOptions o;
  o.maxToolBytes = 400;
  // Exactly the size of a1, b1 and b2, whose names are equally long and whose schemas are the
  // same. A list that just reaches the limit must still be accepted whole.
  o.maxIndexBytes = 3 * ToolBytes(Tool{"a1", "", R"({"type":"object"})", ""});
  auto idx = std::make_shared<Index>();
  auto r = std::make_shared<Refresher>(idx, std::vector<UpstreamSpec>{{"A", a.URL()}, {"B", b.URL()}},
                                       std::chrono::hours(1), o);
  testsupport::LogCapture logs;
  ASSERT_TRUE(base::RunSync(r->RefreshOnce()));
  EXPECT_EQ(names(*idx), (std::vector<std::string>{"a1@A", "b1@B", "b2@B"}));
  auto cut = logs.With("toolindex: tool list cut");
  // Only A is warned about; B fills the index to the last byte without losing anything.
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_NE(cut[0].find("upstream=A"), std::string::npos) << cut[0];
  EXPECT_NE(cut[0].find("1 tool(s) over 400 bytes left out"), std::string::npos) << cut[0];

  // A third upstream finds the index full.
  MockUpstream c;
  c.SetScript(MCPServer({.pages = {"[" + toolJSON("c1") + "]"}}));
  // A new refresher over the same index, with a third upstream placed last so that it comes after
  // the index is full.
  r = std::make_shared<Refresher>(
      idx, std::vector<UpstreamSpec>{{"A", a.URL()}, {"B", b.URL()}, {"C", c.URL()}},
      std::chrono::hours(1), o);
  ASSERT_TRUE(base::RunSync(r->RefreshOnce()));
  EXPECT_EQ(idx->Len(), 3u);
  cut = logs.With("toolindex: tool list cut");
  // The capture still holds the warning of the first pass. The second pass adds one for A's big
  // tool and then one for C, so C's is at index 2.
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_NE(cut[2].find("upstream=C"), std::string::npos) << cut[2];
  EXPECT_NE(cut[2].find("1 tool(s) left out: the index is full"), std::string::npos) << cut[2];
}

TEST(Refresher, DownAtStartThenRecovering) {
  MockUpstream a, b;
  b.SetScript(MCPServer({.pages = {"[" + toolJSON("b1") + "]"}}));
  MockReply down;
  down.status = 503;
  a.Always(down);
  Rig rig({{"A", a.URL()}, {"B", b.URL()}});
  // One upstream answering is enough for the pass to succeed; A's failure shows only in the
  // statistics.
  ASSERT_TRUE(rig.Refresh());
  EXPECT_EQ(names(*rig.idx), std::vector<std::string>{"b1@B"});
  auto st = rig.r->Stats();
  ASSERT_EQ(st.LastErrors.size(), 1u);
  EXPECT_EQ(st.LastErrors[0], "A: HTTP 503 Service Unavailable");
  ASSERT_EQ(st.Backoffs.size(), 1u);
  EXPECT_EQ(st.Backoffs[0].ConsecutiveFails, 1);
  const base::Time until = st.Backoffs[0].NextAttempt;

  // Within the back-off A is skipped, not asked.
  a.SetScript(MCPServer({.pages = {"[" + toolJSON("a1") + "]"}}));
  // Taken after A has been repaired, so an unchanged count shows that the back-off, and not a
  // failing server, kept A out.
  const size_t asked = a.RequestCount();
  // One second short of the first back-off of 30 seconds.
  rig.Advance(29s);
  ASSERT_TRUE(rig.Refresh());
  EXPECT_EQ(a.RequestCount(), asked);
  st = rig.r->Stats();
  ASSERT_EQ(st.LastErrors.size(), 1u);
  // A skipped upstream is still listed, with the time of the next attempt and the failure that
  // caused the back-off.
  EXPECT_EQ(st.LastErrors[0], "A: skipped (backoff until " + base::FormatRFC3339(until) +
                                  "): HTTP 503 Service Unavailable");
  EXPECT_EQ(st.Skipped, 1);

  // After it, A answers and is back in the index; its back-off is gone.
  rig.Advance(2s);
  ASSERT_TRUE(rig.Refresh());
  EXPECT_EQ(names(*rig.idx), (std::vector<std::string>{"a1@A", "b1@B"}));
  st = rig.r->Stats();
  EXPECT_TRUE(st.LastErrors.empty());
  EXPECT_TRUE(st.Backoffs.empty());
  EXPECT_EQ(st.Refreshes, 3);
  // Only the failed request counts as an error; the skipped pass does not add one.
  EXPECT_EQ(st.Errors, 1);
}

TEST(Refresher, BackoffDoublesUpToThirtyMinutes) {
  MockUpstream a;
  MockReply down;
  down.status = 500;
  a.Always(down);
  Rig rig({{"A", a.URL()}});
  // Each failure doubles the wait from 30 seconds. After 16 minutes the next step would be 32, so
  // it is held at 30 and stays there.
  const std::vector<base::Duration> want = {30s, 60s, 2min, 4min, 8min, 16min, 30min, 30min};
  for (const auto& w : want) {
    const base::Time passAt = base::Time::FromUnixNanos(rig.clock.load());
    auto st = rig.Refresh();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "toolindex: all 1 attempted upstream(s) failed: A: HTTP 500 Internal Server Error");
    const auto b = rig.r->Stats().Backoffs.at(0);
    EXPECT_EQ(b.NextAttempt.Sub(passAt), w);
    // Moves the clock exactly to the next attempt. The upstream must be asked again at that very
    // moment; if it were skipped, the pass would succeed and the next round's check would fail.
    rig.Advance(w);
  }
  // Passes in which all attempts failed are not counted as refreshes.
  EXPECT_EQ(rig.r->Stats().Refreshes, 0);
}

TEST(Refresher, AllFailKeepsTheIndex) {
  MockUpstream a, b;
  a.SetScript(MCPServer({.pages = {"[" + toolJSON("kept") + "]"}}));
  // An upstream with an empty list has answered, so the first pass is a success and only A's tool
  // is indexed.
  b.SetScript(MCPServer({.pages = {"[]"}}));
  Rig rig({{"A", a.URL()}, {"B", b.URL()}});
  ASSERT_TRUE(rig.Refresh());
  MockReply garbage;
  garbage.body = "not json";
  a.Always(garbage);
  b.Always(garbage);
  auto st = rig.Refresh();
  ASSERT_FALSE(st);
  // The error lists the upstreams in configured order, joined by semicolons.
  EXPECT_NE(st.error().message().find("toolindex: all 2 attempted upstream(s) failed: A: parse "
                                      "response: "),
            std::string::npos)
      << st.error().message();
  EXPECT_NE(st.error().message().find("; B: parse response: "), std::string::npos);
  EXPECT_EQ(names(*rig.idx), std::vector<std::string>{"kept@A"});
  // Both in back-off now: the pass counts as a success without touching the index.
  rig.Advance(1s);
  ASSERT_TRUE(rig.Refresh());
  EXPECT_EQ(rig.r->Stats().Skipped, 2);
  EXPECT_EQ(names(*rig.idx), std::vector<std::string>{"kept@A"});
}

TEST(Refresher, NothingConfiguredIsASuccess) {
  Rig rig({});
  // No upstream was attempted, so there is no failure to report; this differs from a pass in which
  // all attempts failed.
  ASSERT_TRUE(rig.Refresh());
  EXPECT_EQ(rig.r->Stats().Refreshes, 1);
}

TEST(Refresher, StartRefreshesAtOnceTicksAndStops) {
  MockUpstream a;
  a.SetScript(MCPServer({.pages = {"[" + toolJSON("x") + "]"}}));
  auto idx = std::make_shared<Index>();
  auto r = std::make_shared<Refresher>(idx, std::vector<UpstreamSpec>{{"A", a.URL()}}, 50ms);
  boost::asio::io_context ioc;
  // Started before the loop thread, because run returns as soon as the context has no work left.
  auto stop = r->Start(ioc.get_executor());
  auto again = r->Start(ioc.get_executor());  // starts nothing
  // Stopping through the second handle must not end the first loop: the wait below still expects
  // three passes.
  again();
  std::thread loop([&] { ioc.run(); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits for the count rather than a fixed time, so a slow machine passes; the deadline keeps a
  // broken timer from hanging the test.
  while (r->Stats().Refreshes < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(r->Stats().Refreshes, 3);
  EXPECT_EQ(idx->Len(), 1u);
  stop();
  std::this_thread::sleep_for(150ms);  // a pass under way when stopped ends first
  const int64_t after = r->Stats().Refreshes;
  std::this_thread::sleep_for(200ms);  // four intervals: no further pass
  EXPECT_EQ(r->Stats().Refreshes, after);
  // Makes run return even if work is still pending, so that the join can finish.
  ioc.stop();
  loop.join();
}

}  // namespace
}  // namespace halyx::toolindex
