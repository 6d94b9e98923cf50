// Black-box tests of the gateway under hostile input: the real binary, raw sockets where the bytes
// on the wire are the point, a hostile mock upstream where the upstream is the attacker.
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <atomic>
#include <future>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "serve_fixture.h"

namespace halyx {
namespace {

using namespace std::chrono_literals;
using gatewaytest::Reply;
using gatewaytest::ServeTest;
using gatewaytest::rawExchange;

// The length comes from `body.size()`, so head and payload agree. `extraHeaders` must bring its
// own CRLF after each field; a Content-Length passed there makes that field appear twice, which
// the framing test uses for equal repeated lengths.
std::string postMCP(std::string_view extraHeaders, std::string_view body) {
  return fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "{}Content-Length: {}\r\n\r\n{}",
                     extraHeaders, body.size(), body);
}

constexpr std::string_view kEcho =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{}}})";

class SecurityTest : public ServeTest {
 protected:
  // Waits until the audit file holds n lines.
  std::vector<std::string> waitAudit(size_t n) {
    // Rereads the file every 10 ms for up to 200 rounds, about two seconds. On timeout it returns
    // what is there, so a caller that needs an exact count must check the size itself.
    for (int i = 0; i < 200 && auditLines().size() < n; i++) std::this_thread::sleep_for(10ms);
    return auditLines();
  }
};

TEST_F(SecurityTest, OversizedHeaderFieldIsRefusedWithoutCrashing) {
  startServing();
  // One byte apart to pin the limit: a value of 65533 bytes is served, one of 65534 gets 431.
  const std::string big(65534, 'a');
  const std::string fits(65533, 'a');
  struct Case {
    std::string name, request, want;
  };
  const std::vector<Case> cases = {
      {"value at the limit",
       "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Big: " + fits + "\r\n\r\n",
       "HTTP/1.1 200 "},
      {"value over", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + big + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"name over", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n" + big + ": v\r\n\r\n", "HTTP/1.1 431 "},
      // A trailer arrives while the handler reads the body: the body is unreadable.
      {"trailer over",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Big: " +
           big + "\r\n\r\n",
       "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = rawExchange(port_, c.request, 5s);
    EXPECT_TRUE(got.starts_with(c.want)) << got.substr(0, 200);
    // Checked after every case and fatal: with the process gone, later cases would fail for the
    // wrong reason.
    ASSERT_TRUE(child_->Running()) << child_->Stderr();
  }
  EXPECT_EQ(postEcho().status, 200);
  EXPECT_EQ(stop(), 0);
}

TEST_F(SecurityTest, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  startServing();
  const std::string body(kEcho);
  // The chunk size is in hex: `kEcho` is 86 bytes, so the payload is `56`, the body and the zero
  // chunk, 97 bytes with their line ends.
  const std::string chunked = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
  // Every request is followed on the same connection by a GET for /healthz. If the gateway took
  // the wrong end for the first body, or kept reading after refusing it, that GET could draw a
  // second reply. `headers` must end in CRLF, and it carries Host so that one case can send two.
  auto req = [&](std::string_view headers, std::string_view payload) {
    return fmt::format(
        "POST /mcp HTTP/1.1\r\nContent-Type: application/json\r\n{}\r\n{}"
        "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        headers, payload);
  };
  // The plain body's length, 86. Beside the 97-byte chunked payload it gives two different ends
  // for the same body, 11 bytes apart.
  const std::string cl = fmt::format("Content-Length: {}\r\n", body.size());
  struct Case {
    std::string name, request;
  };
  const std::vector<Case> cases = {
      {"chunked and length", req("Host: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n" + cl, chunked)},
      {"length and chunked", req("Host: 127.0.0.1\r\n" + cl + "Transfer-Encoding: chunked\r\n", chunked)},
      {"chunked twice", req("Host: 127.0.0.1\r\nTransfer-Encoding: chunked, chunked\r\n", chunked)},
      {"chunked in two fields",
       req("Host: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked)},
      {"xchunked and length", req("Host: 127.0.0.1\r\nTransfer-Encoding: xchunked\r\n" + cl, body)},
      {"gzip", req("Host: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n", body)},
      {"gzip then chunked", req("Host: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n", chunked)},
      {"quoted", req("Host: 127.0.0.1\r\nTransfer-Encoding: \"chunked\"\r\n", chunked)},
      {"lengths differ",
       req(fmt::format("Host: 127.0.0.1\r\nContent-Length: {}\r\nContent-Length: 5\r\n", body.size()),
           body)},
      {"two hosts", req("Host: 127.0.0.1\r\nHost: y\r\n" + cl, body)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    // `closed` separates a connection the server ended from one that merely went quiet for five
    // seconds.
    const std::string got = rawExchange(port_, c.request, 5s, &closed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got.substr(0, 200);
    // Exactly one reply: the bytes after the refused head never ran as a request.
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(upstream_.RequestCount(), 0u);

  // Plain chunked framing still works, and so do equal repeated lengths.
  bool closed = false;
  // `Connection: close` ends the exchange after the first reply, so the trailing GET needs no
  // answer and only the start of the output is checked.
  std::string got = rawExchange(
      port_, req("Host: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n", chunked), 5s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 200);
  // `postMCP` adds its own Content-Length to the one in `cl`, so the head says 86 twice.
  got = rawExchange(port_, postMCP(cl + "Connection: close\r\n", body), 5s, &closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 200);
  EXPECT_EQ(upstream_.RequestCount(), 2u);
  EXPECT_EQ(stop(), 0);
}

TEST_F(SecurityTest, MemberNamesAreReadExactlyAndOnce) {
  // Under this rule a reader that picks `delete_everything` would deny the call and one that picks
  // `read_file` would allow it. The cases expect a parse error, not a policy verdict: the body is
  // refused before either name can win.
  startServing(R"(policy:
  default_action: allow
  rules:
    - id: no-deletes
      action: deny
      when:
        tool_glob: "delete_*"
)");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"name in two cases",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"delete_everything","NAME":"read_file"}})"},
      {"name twice",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"delete_everything","name":"read_file"}})"},
      {"method in two cases",
       R"({"jsonrpc":"2.0","id":1,"Method":"ping","method":"tools/call","params":{"name":"delete_x"}})"},
      {"params in two cases",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"delete_x"},"PARAMS":{"name":"read_file"}})"},
      {"arguments in two cases",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"delete_x","arguments":{},"Arguments":1}})"},
      {"jsonrpc twice", R"({"jsonrpc":"1.0","jsonrpc":"2.0","id":1,"method":"ping"})"},
      {"params with a letter that folds to s",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_file"},)"
       R"("param\u017f":{"name":"delete_x"}})"},
      {"id twice", R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    const Reply r = request("POST", "/mcp", body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find(R"("message":"parse_error")"), std::string::npos) << r.body;
  }
  EXPECT_EQ(upstream_.RequestCount(), 0u);
  const auto lines = waitAudit(cases.size());
  ASSERT_EQ(lines.size(), cases.size());
  for (const auto& l : lines) {
    EXPECT_NE(l.find(R"("action":"reject")"), std::string::npos) << l;
    EXPECT_NE(l.find(R"("error_kind":"parse_error")"), std::string::npos) << l;
  }
  // Members the gateway does not read may repeat; an unpaired surrogate escape is valid JSON.
  const std::string surrogate =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"t":"\ud800 x","t":"\udc00"}}})";
  EXPECT_EQ(request("POST", "/mcp", surrogate).status, 200);
  ASSERT_EQ(upstream_.RequestCount(), 1u);
  // Byte equality shows that the body was relayed as received: parsing and writing it again could
  // merge the two `t` members or change the escapes.
  EXPECT_EQ(upstream_.Requests()[0].body, surrogate);
  EXPECT_EQ(stop(), 0);
}

// An upstream that drops invalid bytes would run another tool or method than the one judged, so
// what the gateway reads must be valid UTF-8; what it only forwards keeps its bytes.
TEST_F(SecurityTest, InvalidUTF8InWhatIsJudgedIsRefused) {
  // `delete\xff_repo` is not the denied name, but turns into `delete_repo` once the bad byte is
  // dropped. With allow as the default, a plain rule lookup would let the call through.
  startServing(R"(policy:
  default_action: allow
  rules:
    - id: no-repo-deletes
      action: deny
      when:
        tool_name: delete_repo
)");
  // `\xff` stands in an ordinary literal between raw ones, since raw literals do not process
  // escapes. Keeping it separate also ends the hex escape, which would otherwise swallow the `ca`
  // of `call`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"raw byte in the tool name",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"delete)" "\xff"
       R"(_repo","arguments":{}}})"},
      {"surrogate escape in the tool name",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"delete\ud800_repo"}})"},
      {"raw byte in the method",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/)" "\xff" R"(call","params":{"name":"delete_repo"}})"},
      {"raw byte in a member name",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","met)" "\xff"
       R"(hod":"tools/call","params":{"name":"delete_repo"}})"},
      {"raw byte in the id", R"({"jsonrpc":"2.0","id":"a)" "\xff" R"(","method":"ping"})"},
      {"raw byte in jsonrpc", R"({"jsonrpc":"2.)" "\xff" R"(0","method":"ping"})"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    const Reply r = request("POST", "/mcp", body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse_error"}})");
  }
  EXPECT_EQ(upstream_.RequestCount(), 0u);
  const auto lines = waitAudit(cases.size());
  ASSERT_EQ(lines.size(), cases.size());
  for (const auto& l : lines) {
    EXPECT_NE(l.find(R"("action":"reject")"), std::string::npos) << l;
    EXPECT_NE(l.find(R"("error_kind":"parse_error")"), std::string::npos) << l;
  }
  const std::string forwarded =
      R"({"jsonrpc":"2.0","id":"\u00e9","method":"tools/call","params":{"name":"echo_\u00e9",)"
      R"("arguments":{"t":")" "\xff" R"( \ud800"}}})";
  EXPECT_EQ(request("POST", "/mcp", forwarded).status, 200);
  ASSERT_EQ(upstream_.RequestCount(), 1u);
  EXPECT_EQ(upstream_.Requests()[0].body, forwarded);
  EXPECT_EQ(stop(), 0);
}

// A hostile upstream's frame that a client could read as another message than the gateway
// judges (a member in two cases or twice, invalid UTF-8) never reaches the client.
TEST_F(SecurityTest, AmbiguousServerFramesAreDropped) {
  const std::string result = R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})";
  const std::vector<std::string> frames = {
      R"({"jsonrpc":"2.0","id":"s5","method":"sampling/createMessage","Method":"ping","params":{}})",
      R"({"jsonrpc":"2.0","id":"s5","method":"ping","method":"sampling/createMessage"})",
      R"({"jsonrpc":"2.0","id":"s5","method":"sampling/)" "\xff" R"(createMessage"})",
      R"({"jsonrpc":"2.0","id":"s5","method":"sampling/createMessage\ud800"})",
      R"({"jsonrpc":"2.0","id":1,"id":2,"result":{"content":[{"type":"text","text":"x"}]}})",
  };
  // The rule denies the method outright, so a frame could also be stopped by policy. The missing
  // `rule_id` below tells the two reasons apart.
  startServing(R"(policy:
  default_action: allow
  rules:
    - id: no-sampling
      action: deny
      when:
        method: sampling/createMessage
        direction: server_to_client
)");
  std::vector<std::string> pieces;
  for (const auto& f : frames) pieces.push_back("data: " + f + "\n\n");
  pieces.push_back("data: " + result + "\n\n");
  upstream_.Always(testsupport::SSEReply(pieces));
  const Reply r = postEcho();
  EXPECT_EQ(r.status, 200);
  // Exact equality: a dropped event must leave no stray `data:` field or blank line behind.
  EXPECT_EQ(r.body, "data: " + result + "\n\n");
  // Six lines: one for the client's call and one for each of the five dropped frames.
  const auto lines = waitAudit(frames.size() + 1);
  ASSERT_EQ(lines.size(), frames.size() + 1);
  size_t dropped = 0;
  for (const auto& l : lines) {
    if (l.find(R"("direction":"server_to_client")") == std::string::npos) continue;
    EXPECT_NE(l.find(R"("action":"deny_frame")"), std::string::npos) << l;
    EXPECT_NE(l.find(R"("error_kind":"ambiguous_frame")"), std::string::npos) << l;
    EXPECT_EQ(l.find(R"("rule_id")"), std::string::npos) << l;
    ++dropped;
  }
  EXPECT_EQ(dropped, frames.size());
  EXPECT_EQ(stop(), 0);
}

// Server-sent events may end a line with LF, CR or CRLF, so the gateway has to split the stream
// just as the client will, or a denied request could pass as part of a longer line.
TEST_F(SecurityTest, EventStreamLineEndsAreTheClientsLineEnds) {
  const std::string sampling =
      R"({"jsonrpc":"2.0","id":7,"method":"sampling/createMessage","params":{"messages":[]}})";
  const std::string result = R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})";
  // CR alone, CR split from the frame it ends, and CRLF: each hides the request from a scanner
  // that ends lines at LF only.
  const std::vector<std::vector<std::string>> streams = {
      {"data: x\r\rdata: " + sampling + "\r\r", "data: " + result + "\n\n"},
      {"data: x\r", "\rdata: " + sampling + "\r", "\r", "data: " + result + "\r\n\r\n"},
      {"data: " + sampling + "\r\n\r\ndata: " + result + "\r\n\r\n"},
  };
  startServing(R"(policy:
  default_action: allow
  rules:
    - id: no-sampling
      action: deny
      when:
        method: sampling/createMessage
        direction: server_to_client
)");
  for (size_t i = 0; i < streams.size(); i++) {
    SCOPED_TRACE(i);
    testsupport::MockReply reply = testsupport::SSEReply(streams[i]);
    // The pause makes it likely that the pieces arrive in separate reads. In the second stream the
    // sampling frame's own CR and the CR of the blank line after it are then read apart.
    reply.piece_delay = 20ms;
    upstream_.Always(reply);
    const Reply r = postEcho();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("sampling/createMessage"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(result), std::string::npos) << r.body;
  }
  size_t denied = 0;
  // Per stream one line for the call and one for the denied frame, so six for three streams.
  for (const auto& l : waitAudit(2 * streams.size())) {
    if (l.find(R"("action":"deny_frame")") != std::string::npos) ++denied;
  }
  EXPECT_EQ(denied, streams.size());
  EXPECT_EQ(stop(), 0);
}

TEST_F(SecurityTest, CompressedRepliesAreStrippedOrRefused) {
  startServing(R"(policy:
  default_action: allow
  rules:
    - id: strip-ui
      action: strip_app
      when:
        tool_name: echo
)");
  // Two content items: the text `t` has to survive and the `mcp-ui` resource has to go, which
  // shows whether the gateway edited the decoded result.
  const std::string ui =
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"t"},{"type":"resource","mimeType":"application/vnd.mcp-ui.html","text":"<b>"}]}})";
  struct Case {
    std::string encoding, body;
    int status;
  };
  // The `br` body is the plain JSON under that label. It would parse as it stands, yet the reply
  // has to end in 502 instead of being passed on unstripped.
  const std::vector<Case> cases = {
      {"x-gzip", testsupport::Gzip(ui), 200},
      {"deflate", testsupport::Deflate(ui), 200},
      {"br", ui, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    testsupport::MockReply reply;
    reply.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", c.encoding}};
    reply.body = c.body;
    upstream_.Always(reply);
    const Reply r = postEcho();
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body.find("mcp-ui"), std::string::npos) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.headers.Get("Content-Encoding"), "");
      EXPECT_NE(r.body.find(R"("text":"t")"), std::string::npos) << r.body;
    } else {
      EXPECT_NE(r.body.find("upstream_read"), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(stop(), 0);
}

TEST_F(SecurityTest, ClosedStandardErrorDoesNotEndTheGateway) {
  port_ = gatewaytest::PortHolder(false).port();
  testsupport::ProcessOptions opts;
  // A write to a pipe without a reader raises SIGPIPE, which ends a process by default, so the
  // gateway must live through its own logging.
  opts.stderr_closed = true;
  child_ = std::make_unique<testsupport::ChildProcess>(
      gatewaytest::halyxBinary(),
      std::vector<std::string>{"serve", "--config",
                               writeConfig("127.0.0.1:" + std::to_string(port_))},
      opts);
  ASSERT_EQ(child_->StartError(), "");
  // Start-up logs already went to the closed pipe; a hang-up logs an error line on top.
  bool up = false;
  for (int i = 0; i < 1500 && !up && child_->Running(); i++) {
    up = get("/healthz").status == 200;
    if (!up) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(up) << "gateway did not come up";
  ASSERT_TRUE(child_->Signal(SIGHUP));
  // Signals are handled asynchronously; the pause gives the hang-up time to be logged before the
  // process is checked.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(child_->Running());
  EXPECT_EQ(postEcho().status, 200);
  EXPECT_EQ(stop(), 0);
}

TEST_F(SecurityTest, CostlyRedactionLeavesOtherRequestsServed) {
  // For each `a` the pattern looks for a later `Z`, finds none and settles for the single letter.
  // With 32768 letters that is about 32768 * 32768 / 2, or 537 million, characters to scan for
  // each request.
  startServing(R"(policy:
  default_action: allow
  rules:
    - id: greedy
      action: redact
      when:
        tool_name: echo
      redact:
        - regex: "a(?:.*Z)?"
          replacement: "b"
)");
  // Every match rescans to the end of the body: seconds of work for each of these requests, one
  // per I/O thread.
  const std::string text(32 * 1024, 'a');
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"t":")" +
      text + R"("}}})";
  // Counts calls that returned, failed ones too; atomic because four threads add to it.
  std::atomic<int> done{0};
  auto call = [&] {
    net::HttpClient client;
    net::HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
    req.headers.Set("Content-Type", "application/json");
    req.body = std::make_shared<const std::string>(body);
    auto res = net::DoSync(client, std::move(req), 1 << 20);
    done++;
    if (!res) ADD_FAILURE() << res.error().message();
    return res ? res->status : -1;
  };
  std::vector<std::future<int>> calls;
  for (int i = 0; i < 4; i++) calls.push_back(std::async(std::launch::async, call));
  std::this_thread::sleep_for(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  const Reply health = get("/healthz");
  const auto took = std::chrono::steady_clock::now() - t0;
  // Read after the probe: zero here means that all four calls were still unanswered the whole time
  // it ran.
  const bool stillRedacting = done.load() == 0;
  for (auto& c : calls) EXPECT_EQ(c.get(), 200);
  EXPECT_EQ(health.status, 200);
  // On a fast machine a call may already be finished; the probe's time then proves nothing, so the
  // bound is skipped and the statuses alone count.
  if (stillRedacting) {
    EXPECT_LT(took, 500ms) << "a redaction held up an I/O thread";
  }
  ASSERT_EQ(upstream_.RequestCount(), 4u);
  EXPECT_EQ(upstream_.Requests()[0].body.find("aaaa"), std::string::npos);
  EXPECT_EQ(stop(), 0);
}

// The audit file on a tiny file system that fills up: every line is whole or absent, the loss is
// reported, and writing resumes cleanly once there is room again.
TEST_F(SecurityTest, FullDiskLeavesOnlyWholeAuditLines) {
  const std::string mnt = dir_ + "/small";
  std::filesystem::create_directory(mnt);
  if (::geteuid() != 0 || ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    GTEST_SKIP() << "needs root and a tmpfs mount";
  }
  // Declared only once the mount exists, and run on every later return, including failed
  // assertions. It comes before `TearDown` removes `dir_`, and the lazy detach works even while
  // the gateway has the audit file open.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  // Has to change before `startServing`, which writes this path into the configuration.
  audit_ = mnt + "/audit.jsonl";
  // Leave one page free, less the start-up's own needs.
  {
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(mnt.c_str(), &vfs), 0);
    // With 65536 bytes free the filler would take 61440 and leave 4096. The temporary stream
    // closes at the end of its statement, so the space is used up before the gateway starts.
    const size_t free = vfs.f_bavail * vfs.f_frsize;
    std::ofstream(mnt + "/filler") << std::string(free - 4096, 'f');
  }
  startServing();
  for (int i = 0; i < 40; i++) EXPECT_EQ(postEcho().status, 200);
  const Reply ready = get("/readyz");
  EXPECT_NE(ready.body.find(R"("audit_write_failures":)"), std::string::npos) << ready.body;
  std::filesystem::remove(mnt + "/filler");
  EXPECT_EQ(postEcho().status, 200);

  // Read raw, because `getline` returns an unfinished last line just like a whole one and would
  // hide a missing newline.
  std::ifstream in(audit_, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(all.ends_with("\n"));
  const auto lines = auditLines();
  // Forty calls plus the last one would give 41 lines; fewer shows that some were really lost and
  // the disk did fill.
  EXPECT_LT(lines.size(), 41u);
  for (const auto& l : lines) {
    boost::system::error_code ec;
    (void)boost::json::parse(l, ec);
    EXPECT_FALSE(ec) << l;
  }
  EXPECT_EQ(stop(), 0);
  EXPECT_NE(child_->Stderr(), "");
}

}  // namespace
}  // namespace halyx
