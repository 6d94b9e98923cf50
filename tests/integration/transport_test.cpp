// Black-box tests of how the gateway speaks HTTP to MCP clients and servers: the client's answers
// to server requests, the protocol version header, browser origins and rebound DNS names, and
// early replies to clients that are still writing.
#include <fmt/format.h>

#include "serve_fixture.h"

namespace halyx {
namespace {

using namespace std::chrono_literals;
using gatewaytest::rawExchange;
using gatewaytest::ServeTest;

constexpr std::string_view kEcho =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{}}})";

// Headers must be whole lines, each ending in CRLF, since they are put straight before
// Content-Length. No Host line is added, because the tests vary it. Connection: close asks the
// gateway to close after its reply, so the end of the stream ends the response.
std::string post(std::string_view headers, std::string_view body) {
  return fmt::format("POST /mcp HTTP/1.1\r\nContent-Type: application/json\r\nConnection: close\r\n{}"
                     "Content-Length: {}\r\n\r\n{}",
                     headers, body.size(), body);
}

class TransportTest : public ServeTest {
 protected:
  std::vector<std::string> waitAudit(size_t n) {
    // Waits up to 200 times 10 ms, about two seconds, then returns whatever lines there are.
    // Callers have to check the count themselves.
    for (int i = 0; i < 200 && auditLines().size() < n; i++) std::this_thread::sleep_for(10ms);
    return auditLines();
  }
};

TEST_F(TransportTest, AnswersAndProtocolVersionReachTheUpstream) {
  // The mock tells an answer from a request by the missing "method" and accepts it with 202 and no
  // result, so the status the client sees shows which kind the upstream received.
  upstream_.SetScript([](const testsupport::RecordedRequest& r) {
    if (r.body.find("\"method\"") == std::string::npos) {
      testsupport::MockReply accepted;
      accepted.status = 202;
      return accepted;
    }
    return testsupport::JSONResult(r.body, R"({"content":[]})");
  });
  // With deny as the default action, both messages getting through shows that neither a client's
  // answer nor a ping is held to that default.
  startServing("policy:\n  default_action: deny\n");
  const std::string headers =
      "Host: 127.0.0.1\r\nMcp-Session-Id: s-1\r\nMCP-Protocol-Version: 2025-06-18\r\n";
  const std::string answer = R"({"jsonrpc":"2.0","id":0,"result":{"action":"decline"}})";
  // This exchange ends before the ping is sent, which is what lets the checks below take the first
  // recorded request and the first audit line for the answer.
  const std::string got = rawExchange(port_, post(headers, answer), 5s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 202 ")) << got;
  const std::string ping = R"({"jsonrpc":"2.0","id":9,"method":"ping"})";
  EXPECT_TRUE(rawExchange(port_, post(headers, ping), 5s).starts_with("HTTP/1.1 200 "));

  const auto requests = upstream_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Compared as a whole string: the answer must be forwarded byte for byte.
  EXPECT_EQ(requests[0].body, answer);
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("Mcp-Session-Id"), "s-1");
    EXPECT_EQ(r.Header("MCP-Protocol-Version"), "2025-06-18");
  }
  auto lines = waitAudit(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("method":"response","action":"forward_response")"), std::string::npos)
      << lines[0];
  EXPECT_EQ(stop(), 0);
}

TEST_F(TransportTest, BrowserOriginsAndReboundNamesAreRefused) {
  startServing("allowed_origins: [\"https://app.example.com\"]\n");
  const std::string loopback = fmt::format("Host: 127.0.0.1:{}\r\n", port_);
  // A request without Origin is served, and so are the gateway's own loopback origin and the
  // configured one. An unlisted origin and "null" are refused. In the rebound case Origin and Host
  // agree with each other, so comparing the two would let it pass; it is refused because the name
  // is not the gateway's. The last case shows that a foreign Host is refused even without an
  // Origin.
  struct Case {
    std::string headers;
    bool served;
  } cases[] = {
      {loopback, true},
      {loopback + fmt::format("Origin: http://127.0.0.1:{}\r\n", port_), true},
      {loopback + "Origin: https://app.example.com\r\n", true},
      {loopback + "Origin: https://evil.example\r\n", false},
      {loopback + "Origin: null\r\n", false},
      {fmt::format("Host: evil.example:{}\r\nOrigin: http://evil.example:{}\r\n", port_, port_),
       false},
      {"Host: evil.example\r\n", false},
  };
  size_t refused = 0;
  for (const auto& c : cases) {
    const std::string got = rawExchange(port_, post(c.headers, kEcho), 5s);
    if (c.served) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << c.headers << got;
    } else {
      ++refused;
      EXPECT_TRUE(got.starts_with("HTTP/1.1 403 ")) << c.headers << got;
      EXPECT_TRUE(got.ends_with(
          "\r\n\r\n{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32001,\"message\":\"origin_not_allowed\"}}"))
          << got;
    }
  }
  // Of the seven cases four are refused, so the upstream must have seen exactly three requests.
  EXPECT_EQ(upstream_.RequestCount(), std::size(cases) - refused);
  // Refused requests are audited too, so the wait is for as many lines as there were cases.
  const auto lines = waitAudit(std::size(cases));
  const auto rejects = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(R"("error_kind":"origin_not_allowed")") != std::string::npos;
  });
  EXPECT_EQ(static_cast<size_t>(rejects), refused);
  EXPECT_EQ(stop(), 0);
}

// Many clients write the whole body before reading anything.
TEST_F(TransportTest, OversizedBodyIsAnsweredToAClientThatWritesFirst) {
  startServing();
  // One byte more than 16 MiB, 16777217 in all. The reply must be about the size, although blanks
  // would not parse as a message either.
  const std::string body((16 << 20) + 1, ' ');
  const std::string got = rawExchange(port_, post("Host: 127.0.0.1\r\n", body), 10s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got.substr(0, 200);
  EXPECT_TRUE(got.ends_with(R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"body_too_large"}})"))
      << got;
  EXPECT_EQ(upstream_.RequestCount(), 0u);

  // One that never stops sending is cut within the drain bounds, and the gateway goes on.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Announces a trillion bytes, so the request is still unfinished however much the loop below
  // sends.
  const std::string head =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000000\r\n\r\n";
  // Without MSG_NOSIGNAL a send on a connection the gateway has closed would raise SIGPIPE and end
  // the test process.
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const std::string piece(1 << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  size_t sent = 0;
  while (std::chrono::steady_clock::now() - start < 30s) {
    const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    // The expected way out: the gateway has closed the connection and the send fails.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::close(fd);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << sent << " bytes accepted";
  // The count includes bytes that only reached the kernel's socket buffers, so the bound leaves
  // room above what the gateway itself reads.
  EXPECT_LT(sent, size_t{80} << 20);
  EXPECT_EQ(postEcho().status, 200);
  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace halyx
