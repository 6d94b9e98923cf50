/*
 * Checks a bridge that reads JSON-RPC messages line by line from one descriptor, posts them to an
 * HTTP gateway and writes the replies to another descriptor, one message per line. Most tests run
 * it to the end of its input against a mock gateway and compare the output text and the returned
 * status. Tests about closing or stopping use a pipe instead of a file, because they need input
 * that stays open, and a second thread that acts while Run() blocks. The last two tests cover the
 * helpers for the endpoint URL and header flags.
 */
#include "stdiobridge/bridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/files.h"
#include "support/mock_upstream.h"

namespace halyx::stdiobridge {
namespace {

using testsupport::MockReply;
using testsupport::MockUpstream;
using testsupport::SSEFrame;

// A temporary file used as one of the bridge's streams.
struct TempStream {
  TempStream() : f(std::tmpfile()) {}
  ~TempStream() { std::fclose(f); }
  int fd() const { return fileno(f); }
  std::string Text() const {
    // The bridge writes through the same descriptor, so the offset stands at the end of its output
    // and must go back to the start before reading.
    std::string out;
    ::lseek(fd(), 0, SEEK_SET);
    char buf[65536];
    for (ssize_t n; (n = ::read(fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  FILE* f;
};

struct Outcome {
  base::Status status;
  std::string out;
  std::string err;
};

// Feeds the input from a file, so Run() meets the end of input by itself and returns. The file is
// rewound after writing, or the bridge would see it as empty. The upstream given here replaces the
// one in the options.
Outcome runBridge(const std::string& upstream, const std::string& input, Options o = {}) {
  TempStream in, out, err;
  EXPECT_TRUE(base::WriteAll(in.fd(), input));
  ::lseek(in.fd(), 0, SEEK_SET);
  o.upstream = upstream;
  Bridge bridge(std::move(o));
  Outcome r;
  r.status = bridge.Run(in.fd(), out.fd(), err.fd());
  r.out = out.Text();
  r.err = err.Text();
  return r;
}

struct Case {
  std::string name;
  std::string input;
  MockReply reply;
  std::string want_out;
  std::string want_err;  // part of the error's text; empty: success
};

TEST(BridgeTest, RepliesBecomeOneMessagePerLine) {
  const std::string parse_error = R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse_error"}})";
  const std::string unauthorized = R"({"jsonrpc":"2.0","error":{"code":-32005,"message":"unauthorized"}})";
  const std::string a = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})";
  const std::string b = R"({"jsonrpc":"2.0","id":5,"result":{"ok":true}})";
  // The table cuts this text at bytes 10 and 60. The first message alone is 75 bytes long, so both
  // cuts fall inside its frame and the bridge has to join pieces before it can parse.
  const std::string sse_ab = SSEFrame(a, true) + SSEFrame(b);
  // An error reply without an id gets the request's id, 7 in the second case, or null when the
  // line was not JSON and had none to offer. A reply that is not JSON is replaced by an error
  // carrying the request's id. Line breaks inside a reply turn into spaces one for one: "\n" plus
  // two spaces of indent gives three, "\r\n" plus two gives four. That keeps the message on one
  // line without parsing it anew.
  const Case cases[] = {
      {"line that is not JSON", "not json\n", MockReply{.status = 400, .body = parse_error},
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse_error"},"id":null})" "\n", ""},
      {"error without id", R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})" "\n",
       MockReply{.status = 401, .body = unauthorized},
       R"({"jsonrpc":"2.0","error":{"code":-32005,"message":"unauthorized"},"id":7})" "\n", ""},
      {"202 writes nothing", R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n",
       MockReply{.status = 202, .headers = {}}, "", ""},
      {"empty 200 writes nothing", R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n",
       MockReply{.status = 200}, "", ""},
      {"event stream split inside frames", R"({"jsonrpc":"2.0","id":5,"method":"tools/call"})" "\n",
       testsupport::SSEReply({sse_ab.substr(0, 10), sse_ab.substr(10, 50), sse_ab.substr(60)}),
       a + "\n" + b + "\n", ""},
      {"reply that is not JSON", R"({"jsonrpc":"2.0","id":"x","method":"ping"})" "\n",
       MockReply{.status = 502, .headers = {{"Content-Type", "text/html"}}, .body = "<html>bad</html>"},
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32002,"message":"upstream_invalid"}})" "\n", ""},
      {"line breaks inside a reply", R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\r\n",
       MockReply{.body = "{\n  \"jsonrpc\": \"2.0\",\r\n  \"id\": 2,\n  \"result\": {}\n}\n"},
       "{   \"jsonrpc\": \"2.0\",    \"id\": 2,   \"result\": {} }\n", ""},
      {"blank lines are skipped", "\n   \n\t\r\n", MockReply{.body = b}, "", ""},
      {"last line without newline", R"({"jsonrpc":"2.0","id":5,"method":"ping"})",
       MockReply{.body = b}, b + "\n", ""},
      {"20 MiB line", std::string(20 << 20, 'x') + "\n", MockReply{.body = b}, "",
       "input line exceeds 16777216 byte limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new mock for each case starts its request count at zero.
    MockUpstream up;
    up.Always(c.reply);
    auto r = runBridge(up.URL(), c.input);
    EXPECT_EQ(r.out, c.want_out);
    if (c.want_err.empty()) {
      EXPECT_TRUE(r.status) << r.status.error().message();
    } else {
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().message(), c.want_err);
      // The 20 MiB line is 20,971,520 bytes against a limit of 16,777,216. It must stop the bridge
      // before a request goes out, so the gateway sees none of it.
      EXPECT_EQ(up.RequestCount(), 0u);
    }
  }
}

TEST(BridgeTest, GatewayDownEndsTheBridge) {
  // Nothing is expected to listen on port 1, so the connection is refused. Unlike an HTTP error
  // status, which becomes a reply line, a failed connection ends Run() with an error and leaves
  // the output empty.
  auto r = runBridge("http://127.0.0.1:1", R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().message().starts_with("upstream: ")) << r.status.error().message();
  EXPECT_EQ(r.out, "");
}

TEST(BridgeTest, KeepsSessionAndProtocolVersionAndSendsHeaders) {
  MockUpstream up;
  up.SetScript(testsupport::MCPServer({.pages = {R"([{"name":"echo"}])"}, .sse = true}));
  ::setenv("HALYX_BRIDGE_TEST_TOKEN", "s3cret", 1);
  Options o;
  // The variable must be set before this call, which puts its value into the header.
  auto h = ParseHeaderFlag("Authorization: Bearer ${HALYX_BRIDGE_TEST_TOKEN}");
  ASSERT_TRUE(h);
  o.headers.Add(h->first, h->second);
  auto r = runBridge(up.URL() + "/mcp/",
                     R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})" "\n"
                     R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
                     R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n",
                     std::move(o));
  ASSERT_TRUE(r.status) << r.status.error().message();
  const auto reqs = up.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& req : reqs) {
    // The URL was given with a trailing slash, which the bridge drops.
    EXPECT_EQ(req.target, "/mcp");
    EXPECT_EQ(req.Header("Authorization"), "Bearer s3cret");
    EXPECT_EQ(req.Header("Accept"), "application/json, text/event-stream");
  }
  // The session id comes from the reply to initialize, so the first request cannot carry it. By
  // the third, tools/list, the bridge must send both that id and the protocol version.
  EXPECT_FALSE(reqs[0].HasHeader("Mcp-Session-Id"));
  EXPECT_EQ(reqs[2].Header("Mcp-Session-Id"), "sess-1");
  EXPECT_EQ(reqs[2].Header("MCP-Protocol-Version"), "2025-06-18");
  EXPECT_NE(r.out.find(R"("name":"echo")"), std::string::npos) << r.out;
  // Every line is one JSON message.
  size_t lines = 0;
  for (size_t pos = 0; pos < r.out.size(); pos = r.out.find('\n', pos) + 1) {
    EXPECT_EQ(r.out[pos], '{');
    ++lines;
  }
  // The two requests with an id are answered; the notification need not add a line.
  EXPECT_GE(lines, 2u);
}

TEST(BridgeTest, InputClosedMidReplyFinishesTheReply) {
  MockUpstream up;
  const std::string a = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})";
  const std::string b = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  auto reply = testsupport::SSEReply({SSEFrame(a), SSEFrame(b)});
  // The pause between the two frames leaves time for the input to close after the first. End of
  // input must stop further reading but not cut off the reply under way, so both messages are
  // still expected and the status is success.
  reply.piece_delay = std::chrono::milliseconds(100);
  up.Always(reply);
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_TRUE(base::WriteAll(in[1], R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})" "\n"));
  // Waits until the gateway has the request, so the input does not close before the bridge has
  // sent it.
  std::thread closer([&] {
    while (up.RequestCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(in[1]);
  });
  TempStream out, err;
  Bridge bridge(Options{.upstream = up.URL()});
  auto st = bridge.Run(in[0], out.fd(), err.fd());
  closer.join();
  ::close(in[0]);
  EXPECT_TRUE(st);
  EXPECT_EQ(out.Text(), a + "\n" + b + "\n");
}

TEST(BridgeTest, StopEndsAnIdleBridgePromptly) {
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  TempStream out, err;
  Bridge bridge(Options{.upstream = "http://127.0.0.1:1"});
  // The write end of the pipe stays open until Run() has returned, so the input never ends and
  // Stop() from this thread is what wakes the bridge.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bridge.Stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto st = bridge.Run(in[0], out.fd(), err.fd());
  stopper.join();
  ::close(in[0]);
  ::close(in[1]);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrCancelled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(BridgeTest, StopAbandonsARequestInFlight) {
  MockUpstream up;
  // The reply is held back for 800 ms and the check below allows 700, so a bridge that waited for
  // it would fail. The output must stay empty because the reply is dropped, not delivered late.
  up.Always(MockReply{.body = R"({"jsonrpc":"2.0","id":1,"result":{}})", .head_delay = std::chrono::milliseconds(800)});
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_TRUE(base::WriteAll(in[1], R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n"));
  TempStream out, err;
  Bridge bridge(Options{.upstream = up.URL()});
  std::thread stopper([&] {
    while (up.RequestCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bridge.Stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto st = bridge.Run(in[0], out.fd(), err.fd());
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  ::close(in[0]);
  ::close(in[1]);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrCancelled));
  EXPECT_LT(took, std::chrono::milliseconds(700));
  EXPECT_EQ(out.Text(), "");
}

TEST(BridgeTest, EndpointURL) {
  // Trailing slashes are removed first, then /mcp is added unless the path already ends with it.
  // An address that already names the endpoint thus stays as it is.
  EXPECT_EQ(EndpointURL("http://h:1"), "http://h:1/mcp");
  EXPECT_EQ(EndpointURL("http://h:1///"), "http://h:1/mcp");
  EXPECT_EQ(EndpointURL("http://h:1/mcp"), "http://h:1/mcp");
  EXPECT_EQ(EndpointURL("http://h:1/mcp/"), "http://h:1/mcp");
  EXPECT_EQ(EndpointURL("http://h:1/api"), "http://h:1/api/mcp");
}

TEST(BridgeTest, HeaderFlags) {
  ::setenv("HALYX_BRIDGE_A", "alpha", 1);
  ::unsetenv("HALYX_BRIDGE_UNSET");
  // A variable name ends at the first character that cannot belong to it, so
  // "a$HALYX_BRIDGE_UNSET.b" gives "a.b", the unset variable counting as empty. A dollar sign that
  // starts no name, as in "$5" or at the end, stays as written, and so does "${" without its
  // closing brace. The flag is refused without a colon, with an empty name, or with a space in the
  // name.
  struct {
    std::string flag, name, value;
    bool ok;
  } cases[] = {
      {"X-Key: $HALYX_BRIDGE_A", "X-Key", "alpha", true},
      {"X-Key:${HALYX_BRIDGE_A}-x", "X-Key", "alpha-x", true},
      {"X-Key: a$HALYX_BRIDGE_UNSET.b", "X-Key", "a.b", true},
      {"X-Key: cost $5 and $", "X-Key", "cost $5 and $", true},
      {"X-Key: ${unclosed", "X-Key", "${unclosed", true},
      {"no colon", "", "", false},
      {": value", "", "", false},
      {"Bad Name: v", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    auto h = ParseHeaderFlag(c.flag);
    ASSERT_EQ(h.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(h->first, c.name);
    EXPECT_EQ(h->second, c.value);
  }
  // A value never shows in an error.
  ::setenv("HALYX_BRIDGE_NL", "sec\nret", 1);
  // The line break arrives through the variable, so the value has to be checked after expansion.
  // It cannot stand in a header, and the error must say so without quoting it.
  auto bad = ParseHeaderFlag("X-Key: $HALYX_BRIDGE_NL");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("sec"), std::string::npos);
}

}  // namespace
}  // namespace halyx::stdiobridge
