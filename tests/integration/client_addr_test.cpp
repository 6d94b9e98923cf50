// Black-box tests of the client's address behind trusted proxies: the PROXY protocol from a real
// haproxy and from raw sockets, and X-Forwarded-For, judged by the principal in the audit line
// and by the per-address input limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "raw_socket.h"
#include "serve_fixture.h"
#include "support/process.h"

namespace halyx {
namespace {

using namespace std::chrono_literals;
using gatewaytest::PortHolder;
using gatewaytest::ServeTest;
using testsupport::ChildProcess;

const std::string kCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})";

std::string PostBytes(const std::string& extraHeaders = "") {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Accept: application/json, text/event-stream\r\nConnection: close\r\n" +
         extraHeaders + "Content-Length: " + std::to_string(kCall.size()) + "\r\n\r\n" + kCall;
}

// Sends `bytes` from the loopback address `from` (any of 127/8) and reads until the server
// closes or `wait` passes; `closed` tells which.
std::string ExchangeFrom(const char* from, int port, const std::string& bytes,
                         std::chrono::milliseconds wait = 5s, bool* closed = nullptr) {
  const int fd = gatewaytest::connectFrom(from, port);
  if (fd < 0) return "connect failed";
  gatewaytest::sendAll(fd, bytes);
  std::string out = gatewaytest::readFor(fd, wait, {}, closed);
  ::close(fd);
  return out;
}

int StatusOf(const std::string& reply) {
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return -1;
  return std::stoi(reply.substr(9, 3));
}

std::string V2Header(const unsigned char (&src)[4], uint16_t sport, bool local = false) {
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h.push_back(local ? '\x20' : '\x21');
  h.push_back(local ? '\x00' : '\x11');
  h.push_back('\0');
  h.push_back(local ? '\0' : '\x0c');
  if (local) return h;
  h.append(reinterpret_cast<const char*>(src), 4);
  h.append("\x7f\0\0\x01", 4);
  h.push_back(static_cast<char>(sport >> 8));
  h.push_back(static_cast<char>(sport & 0xFF));
  h.append("\0\x50", 2);
  return h;
}

class ClientAddrTest : public ServeTest {
 protected:
  // The principal of each audit line, in order ("" for lines without one).
  std::vector<std::string> principals(size_t want) {
    for (int i = 0; i < 200 && auditLines().size() < want; ++i) std::this_thread::sleep_for(10ms);
    std::vector<std::string> out;
    for (const auto& l : auditLines()) {
      const size_t at = l.find(R"("principal":")");
      if (at == std::string::npos) {
        out.emplace_back();
        continue;
      }
      const size_t start = at + 13;
      out.push_back(l.substr(start, l.find('"', start) - start));
    }
    return out;
  }
};

// haproxy in TCP mode with send-proxy-v2 in front of the gateway: each client keeps its own
// address, and so its own input-limit bucket.
TEST_F(ClientAddrTest, HAProxySendProxyV2) {
  startServing(
      "server: {trusted_proxies: [127.0.0.7/32], proxy_protocol: true}\n"
      "input_rate_limit: {enabled: true, requests_per_second: 0.001, burst: 1}\n");
  const int front = PortHolder(false).port();
  const std::string cfg = dir_ + "/haproxy.cfg";
  std::ofstream(cfg) << "global\n  maxconn 64\n"
                     << "defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 10s\n"
                     << "  timeout server 10s\n"
                     << "frontend fe\n  bind 127.0.0.1:" << front << "\n  default_backend be\n"
                     << "backend be\n  server gw 127.0.0.1:" << port_
                     << " send-proxy-v2 source 127.0.0.7\n";
  testsupport::ProcessOptions popts;
  popts.timeout = 120s;
  ChildProcess haproxy("/usr/sbin/haproxy", {"-db", "-f", cfg}, popts);
  ASSERT_EQ(haproxy.StartError(), "");
  bool up = false;
  for (int i = 0; i < 300 && !up && haproxy.Running(); ++i) {
    up = StatusOf(ExchangeFrom("127.0.0.9", front, "GET /healthz HTTP/1.1\r\nHost: x\r\n"
                                                    "Connection: close\r\n\r\n", 2s)) == 200;
    if (!up) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(up) << haproxy.Stderr();

  EXPECT_EQ(StatusOf(ExchangeFrom("127.0.0.2", front, PostBytes())), 200);
  EXPECT_EQ(StatusOf(ExchangeFrom("127.0.0.3", front, PostBytes())), 200);
  EXPECT_EQ(StatusOf(ExchangeFrom("127.0.0.2", front, PostBytes())), 429);
  EXPECT_EQ(principals(3), (std::vector<std::string>{"ip:127.0.0.2", "ip:127.0.0.3", ""}));

  EXPECT_TRUE(haproxy.Signal(SIGTERM));
  (void)haproxy.Wait(10s);
  EXPECT_EQ(stop(), 0);
}

TEST_F(ClientAddrTest, ProxyProtocolFromRawSockets) {
  // The proxy is 127.0.0.7; the fixture's own probes come from 127.0.0.1, an untrusted peer.
  startServing("server: {trusted_proxies: [127.0.0.7/32], proxy_protocol: true}\n");
  const unsigned char src[4] = {192, 0, 2, 44};
  struct Case {
    const char* name;
    const char* from;
    std::string bytes;
    int status;  // -1: closed without a reply
  };
  const Case cases[] = {
      {"v1", "127.0.0.7", "PROXY TCP4 198.51.100.7 127.0.0.1 5555 80\r\n" + PostBytes(), 200},
      {"v1 ipv6", "127.0.0.7", "PROXY TCP6 2001:db8::5 ::1 5555 80\r\n" + PostBytes(), 200},
      {"v2", "127.0.0.7", V2Header(src, 4000) + PostBytes(), 200},
      {"v2 local keeps the peer", "127.0.0.7", V2Header(src, 0, true) + PostBytes(), 200},
      {"v2 local probe", "127.0.0.7",
       V2Header(src, 0, true) + "GET /readyz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
      {"v1 probe", "127.0.0.7",
       "PROXY TCP4 198.51.100.7 127.0.0.1 5555 80\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n"
       "Connection: close\r\n\r\n", 200},
      {"garbage", "127.0.0.7", "HELLO\r\n" + PostBytes(), -1},
      {"no header", "127.0.0.7", PostBytes(), -1},
      {"truncated", "127.0.0.7", "PROXY TCP4 198.51.100.7", -1},
      // Untrusted peers speak HTTP: a PROXY line from them is a bad request.
      {"untrusted peer sends one", "127.0.0.1",
       "PROXY TCP4 198.51.100.8 127.0.0.1 5555 80\r\n" + PostBytes(), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    // A truncated header waits for the header deadline; the test does not.
    const std::string reply = ExchangeFrom(c.from, port_, c.bytes, c.status == -1 ? 1s : 5s, &closed);
    EXPECT_EQ(StatusOf(reply), c.status) << reply;
    if (c.status == -1 && std::string(c.name) != "truncated") {
      EXPECT_TRUE(closed);
    }
  }
  EXPECT_EQ(principals(4), (std::vector<std::string>{"ip:198.51.100.7", "ip:2001:db8::5",
                                                     "ip:192.0.2.44", "ip:127.0.0.7"}));
  EXPECT_EQ(stop(), 0);
}

TEST_F(ClientAddrTest, ForwardedForOnlyFromTrustedPeers) {
  startServing("server: {trusted_proxies: [127.0.0.1/32, 10.0.0.0/8]}\n");
  const std::string xff = "X-Forwarded-For: 6.6.6.6, 203.0.113.9\r\nX-Forwarded-For: 10.1.1.1\r\n";
  EXPECT_EQ(StatusOf(ExchangeFrom("127.0.0.1", port_, PostBytes(xff))), 200);
  EXPECT_EQ(StatusOf(ExchangeFrom("127.0.0.5", port_, PostBytes(xff))), 200);  // not trusted
  EXPECT_EQ(StatusOf(ExchangeFrom("127.0.0.1", port_, PostBytes("X-Forwarded-For: junk\r\n"))), 200);
  EXPECT_EQ(principals(3),
            (std::vector<std::string>{"ip:203.0.113.9", "ip:127.0.0.5", "ip:127.0.0.1"}));
  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace halyx
