/*
 * Checks the scriptable HTTP fixture mostly at byte level: a raw loopback socket sends
 * hand-written requests and the replies are compared with the exact wire text, while one test uses
 * curl as an independent client. Each test builds its own fixture, sets a reply unless the default
 * one is wanted, sends, and then reads until a marker or the end of the connection. The bytes
 * gather in one buffer for the raw client's lifetime, so a later read also searches what earlier
 * reads brought in.
 */
#include "support/mock_upstream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/process.h"

namespace halyx::testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A blocking loopback client that sees the bytes exactly as the fixture wrote them.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // A send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns
  // a write to a closed peer into an error instead of a fatal SIGPIPE. A failed assertion leaves
  // Send, not the test that called it.
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads into the buffer until it contains `needle` (empty: until the peer closes) or the
  // deadline passes; returns whether that happened.
  bool ReadUntil(std::string_view needle, std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    while (needle.empty() || got_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // End of stream and a receive error both count as the peer closing: success when the caller
      // waited for the close, failure when it still wanted a needle.
      if (n <= 0) {
        closed_ = true;
        return needle.empty();
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& got() const { return got_; }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

constexpr std::string_view kPost =
    "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
    "2\r\n\r\n{}";

TEST(MockUpstream, WholeReplyBytesAndRecordedRequest) {
  MockUpstream up;
  up.Always({.status = 201,
             .headers = {{"Content-Type", "application/json"}, {"X-A", "1"}},
             .body = "{}"});
  RawClient c(up.Port());
  ASSERT_TRUE(c.connected());
  c.Send(
      "POST /mcp?x=1 HTTP/1.1\r\nHost: h\r\nMcp-Session-Id: s1\r\nContent-Length: 5\r\n"
      "Connection: close\r\n\r\nhello");
  ASSERT_TRUE(c.ReadUntil(""));
  EXPECT_EQ(c.got(),
            "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-A: 1\r\n"
            "Content-Length: 2\r\n\r\n{}");
  auto reqs = up.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/mcp?x=1");
  EXPECT_EQ(reqs[0].Header("mcp-session-id"), "s1");
  EXPECT_TRUE(reqs[0].HasHeader("HOST"));
  EXPECT_FALSE(reqs[0].HasHeader("Accept"));
  EXPECT_EQ(reqs[0].body, "hello");
}

TEST(MockUpstream, KeepAliveAndChunkedRequestBody) {
  MockUpstream up;
  RawClient c(up.Port());
  // The body comes in two chunks, of 4 bytes ({"id) and 9 bytes (":"a\"b"}), split inside the key.
  // The id holds an escaped quote, which must come back still escaped in the reply.
  c.Send(
      "POST /mcp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\n{\"id\r\n9\r\n\":\"a\\\"b\"}\r\n0\r\n\r\n");
  std::string first = R"({"jsonrpc":"2.0","id":"a\"b","result":{}})";
  ASSERT_TRUE(c.ReadUntil(first));
  // The body {} has no id, so the default reply carries null. It goes out on the same socket,
  // which is why just one accepted connection is expected below.
  c.Send(kPost);
  ASSERT_TRUE(c.ReadUntil(R"("id":null)"));
  EXPECT_EQ(up.ConnectionsAccepted(), 1u);
  ASSERT_EQ(up.RequestCount(), 2u);
  EXPECT_EQ(up.Requests()[0].body, R"({"id":"a\"b"})");
}

// curl as a real client: default script answers with the request's id; gzip decodes.
TEST(MockUpstream, CurlClient) {
  MockUpstream up;
  auto r = RunProcess("curl", {"-sS", "-H", "Content-Type: application/json", "-d",
                               R"({"jsonrpc":"2.0","id":7,"method":"ping"})", up.URL() + "/mcp"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","id":7,"result":{}})");

  std::string big(100'000, 'z');
  up.Always({.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}},
             .body = Gzip(big)});
  r = RunProcess("curl", {"-sS", "--compressed", "-d", "{}", up.URL() + "/mcp"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, big);
  // Shows that the bytes really were compressed: 100,000 equal characters must shrink to under
  // 1,000 bytes.
  EXPECT_LT(Gzip(big).size(), 1000u);
}

TEST(MockUpstream, EventStreamArrivesPieceByPiece) {
  MockUpstream up;
  MockReply reply = SSEReply({SSEFrame(R"({"a":1})"), SSEFrame(R"({"b":2})", true)});
  reply.piece_delay = 300ms;
  up.Always(reply);
  RawClient c(up.Port());
  c.Send(kPost);
  // The needle ends with the CRLF that closes the first chunk, so the whole first piece is in; the
  // second is due 300 ms later and must not be there yet.
  ASSERT_TRUE(c.ReadUntil("data: {\"a\":1}\n\n\r\n"));
  EXPECT_EQ(c.got().find("\"b\""), std::string::npos);
  ASSERT_TRUE(c.ReadUntil("0\r\n\r\n"));
  // Chunk sizes are hexadecimal: the first frame is 6 + 7 + 2 = 15 bytes (f), and the second adds
  // the 15 bytes of its event line, making 30 (1e).
  EXPECT_EQ(
      c.got(),
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
      "f\r\ndata: {\"a\":1}\n\n\r\n"
      "1e\r\nevent: message\ndata: {\"b\":2}\n\n\r\n"
      "0\r\n\r\n");
  EXPECT_FALSE(c.closed());
}

TEST(MockUpstream, ConnectionEndings) {
  struct Case {
    const char* name;
    MockReply reply;
    std::string want;
  };
  MockReply garbage{.raw = "SSH-2.0-nope\r\n"};
  MockReply dropped{.drop = true};
  // Eleven bytes, hence the chunk size b below; the cut leaves out the closing zero-length chunk.
  MockReply cut = SSEReply({"data: {\"par"});
  cut.cut = true;
  MockReply raw_pieces{.headers = {}, .pieces = {"ab", "cd"}, .chunked = false};
  // Promises 10 bytes and sends 5, so a client can tell that the body was cut short.
  MockReply short_body{.headers = {{"Content-Length", "10"}}, .body = "12345", .cut = true};
  Case cases[] = {
      {"garbage", garbage, "SSH-2.0-nope\r\n"},
      {"drop", dropped, ""},
      {"cut", cut,
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
       "b\r\ndata: {\"par\r\n"},
      {"raw pieces", raw_pieces, "HTTP/1.1 200 OK\r\n\r\nabcd"},
      {"short body", short_body, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345"},
  };
  MockUpstream up;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    up.Always(tc.reply);
    RawClient c(up.Port());
    c.Send(kPost);
    ASSERT_TRUE(c.ReadUntil(""));
    EXPECT_EQ(c.got(), tc.want);
  }
}

TEST(MockUpstream, HeadDelay) {
  MockUpstream up;
  up.Always({.status = 503, .head_delay = 300ms});
  RawClient c(up.Port());
  auto start = Clock::now();
  c.Send(kPost);
  ASSERT_TRUE(c.ReadUntil("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_GE(Clock::now() - start, 300ms);
}

TEST(MockUpstream, SlowHeadDoesNotHoldUpOtherConnections) {
  MockUpstream up;
  up.SetScript([](const RecordedRequest& r) {
    MockReply reply{.body = "{}"};
    // The slow reply waits far beyond the 2 s the fast one is given, so the test passes only if
    // the delay holds up its own connection alone.
    if (r.target == "/slow") reply.head_delay = 10s;
    return reply;
  });
  RawClient slow(up.Port());
  slow.Send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  RawClient fast(up.Port());
  auto start = Clock::now();
  fast.Send("POST /fast HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(fast.ReadUntil("\r\n\r\n{}", 2s));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(slow.got().empty());
  EXPECT_EQ(up.ConnectionsAccepted(), 2u);
  // The fixture is destroyed with the slow reply still pending.
}

TEST(MockUpstream, PeerGoneWhenClientClosesMidStream) {
  MockUpstream up;
  // 200 pieces 10 ms apart take about 2 s, so the stream is still running when the client closes
  // after the first piece.
  MockReply reply = SSEReply(std::vector<std::string>(200, SSEFrame("{}")));
  reply.piece_delay = 10ms;
  up.Always(reply);
  RawClient c(up.Port());
  c.Send(kPost);
  ASSERT_TRUE(c.ReadUntil("data: {}"));
  EXPECT_FALSE(up.WaitPeerGone(0ms));
  c.Close();
  EXPECT_TRUE(up.WaitPeerGone(5s));
}

}  // namespace
}  // namespace halyx::testsupport
