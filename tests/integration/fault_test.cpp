// Faults around a running gateway: upstreams that fail mid-reply or never answer, signals under
// load, thousands of held connections, slow clients. Each test ends with the gateway alive (or
// stopped cleanly), and an audit line for every request that got a reply.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "net/redis_server.h"
#include "serve_fixture.h"
#include "support/gzip.h"

namespace halyx::gatewaytest {
namespace {

using testsupport::MockReply;
using testsupport::RecordedRequest;

std::string toolCall(const std::string& tool) {
  return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":{}}})";
}

int connectLoopback(int port, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer has closed the connection (data it sent first is read and dropped).
bool peerClosed(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

class FaultTest : public ServeTest {
 protected:
  // Every line of the audit file is whole JSON; returns how many there are once at least `want`
  // were written (or after `wait`).
  size_t auditCount(size_t want, std::chrono::milliseconds wait = 10s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    std::vector<std::string> lines;
    for (;;) {
      lines = auditLines();
      if (lines.size() >= want || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(20ms);
    }
    for (const auto& l : lines) {
      boost::system::error_code ec;
      (void)boost::json::parse(l, ec);
      EXPECT_FALSE(ec) << "not a whole JSON line: " << l;
    }
    return lines.size();
  }
  // How many audit lines name each tool.
  std::map<std::string, int> auditedTools() {
    std::map<std::string, int> out;
    for (const auto& l : auditLines()) {
      boost::system::error_code ec;
      auto v = boost::json::parse(l, ec);
      if (ec || !v.is_object()) continue;
      const auto* tool = v.as_object().if_contains("tool_name");
      if (tool != nullptr && tool->is_string()) ++out[std::string(tool->as_string())];
    }
    return out;
  }
  // One call of `tool` on the caller's own client.
  auto callTool(net::HttpClient& client, const std::string& tool) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    req.body = std::make_shared<const std::string>(toolCall(tool));
    return net::DoSync(client, std::move(req), 1 << 20);
  }
  // The status of one echo call on the caller's own client; -1 when there was no reply.
  int echoStatus(net::HttpClient& client) {
    auto res = callTool(client, "echo");
    return res ? res->status : -1;
  }
  void expectAlive() {
    ASSERT_TRUE(child_->Running()) << child_->Stderr();
    EXPECT_EQ(get("/healthz").status, 200);
    EXPECT_EQ(postEcho().status, 200);
  }
};

// Upstreams that close mid-reply or mid-stream, drop the connection, answer garbage or never
// answer: every client gets a reply, the gateway stays up, each request is audited.
TEST_F(FaultTest, UpstreamFailuresEachGetAReply) {
  upstream_.SetScript([](const RecordedRequest& r) {
    auto has = [&r](std::string_view tool) {
      return r.body.find("\"" + std::string(tool) + "\"") != std::string::npos;
    };
    MockReply m;
    if (has("cut_reply")) {
      m.headers.emplace_back("Content-Length", "4096");
      m.body = R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":")";
      m.cut = true;
    } else if (has("cut_stream")) {
      m = testsupport::SSEReply(
          {testsupport::SSEFrame(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})"),
           "data: {\"jsonrpc\":\"2.0\",\"id\":7,"});
      m.cut = true;
    } else if (has("drop")) {
      m.drop = true;
    } else if (has("garbage")) {
      m.raw = "SSH-2.0-OpenSSH_9.2\r\n\r\n";
    } else if (has("hang")) {
      m.head_delay = 45s;  // beyond the gateway's 30 s wait for a reply's head
    } else {
      return testsupport::JSONResult(r.body, R"({"content":[{"type":"text","text":"hi"}]})");
    }
    return m;
  });
  startServing();

  // The hanging call runs beside the others; the gateway gives up on it by itself.
  Reply hung;
  std::thread hanging([&] {
    net::HttpClientOptions patient;
    patient.response_header_timeout = 50s;  // longer than the gateway waits
    net::HttpClient client(patient);
    auto res = callTool(client, "hang");
    if (res) hung = Reply{res->status, std::move(res->body), {}};
  });

  struct Case {
    std::string tool;
    int status;
    std::string body_has;
  };
  const std::vector<Case> cases = {
      {"cut_reply", 502, "upstream_read"},
      {"cut_stream", 200, "notifications/progress"},
      {"drop", 504, "upstream_unreachable"},
      {"garbage", 504, "upstream_unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    Reply r = request("POST", "/mcp", toolCall(c.tool));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.body_has), std::string::npos) << r.body;
  }
  expectAlive();
  hanging.join();
  EXPECT_EQ(hung.status, 504) << hung.body;
  EXPECT_NE(hung.body.find("upstream_unreachable"), std::string::npos) << hung.body;
  // Four faults, the hanging call and the echo of expectAlive (the stream's progress frame is
  // judged and audited too).
  auditCount(7);
  const auto tools = auditedTools();
  for (const std::string t : {"cut_reply", "cut_stream", "drop", "garbage", "hang", "echo"}) {
    EXPECT_EQ(tools.count(t) ? tools.at(t) : 0, 1) << t;
  }
  expectAlive();
  EXPECT_EQ(stop(), 0);
}

// Reloads and then the stop signal arrive while four clients keep sending: no request fails
// before the stop, the gateway exits 0, and every reply it sent has its audit line.
TEST_F(FaultTest, ReloadsAndStopUnderLoad) {
  startServing();
  std::atomic<bool> stopping{false};
  std::atomic<bool> done{false};
  std::atomic<int> ok{0};
  std::atomic<int> failedBeforeStop{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      net::HttpClient client;
      while (!done.load()) {
        const int status = echoStatus(client);
        if (status == 200) {
          ok.fetch_add(1);
        } else if (!stopping.load()) {
          failedBeforeStop.fetch_add(1);
        } else if (status < 0) {
          return;  // the gateway has gone
        }
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(child_->Signal(SIGHUP));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(child_->WaitForStderr("config reloaded", 10s)) << child_->Stderr();
  std::this_thread::sleep_for(200ms);
  stopping = true;
  EXPECT_EQ(stop(), 0);
  done = true;
  for (auto& c : clients) c.join();
  EXPECT_EQ(failedBeforeStop.load(), 0);
  EXPECT_GT(ok.load(), 0);
  EXPECT_GE(auditCount(static_cast<size_t>(ok.load()), 1s), static_cast<size_t>(ok.load()));
}

// The shared rate-limit store goes away under load and comes back: the gateway keeps answering
// (the store fails open) and every reply is audited.
TEST_F(FaultTest, RedisStoppedAndRestartedUnderLoad) {
  halyx::testing::RedisServer redis;
  if (!redis.Start()) GTEST_SKIP() << "redis-server is not available";
  startServing("input_rate_limit:\n  enabled: true\n  requests_per_second: 100000\n"
               "  burst: 100000\nrate_limit_store:\n  type: redis\n  url: " + redis.URL() +
               "\n  operation_timeout: 100ms\n");
  std::atomic<bool> done{false};
  std::atomic<int> ok{0};
  std::atomic<int> other{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      net::HttpClient client;
      while (!done.load()) {
        (echoStatus(client) == 200 ? ok : other).fetch_add(1);
      }
    });
  }
  auto served = [&](int more) {
    const int until = ok.load() + more;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (ok.load() < until && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return ok.load() >= until;
  };
  EXPECT_TRUE(served(20));
  redis.Stop();
  EXPECT_TRUE(served(50)) << "requests stopped while Redis was down";
  ASSERT_TRUE(redis.Start());
  EXPECT_TRUE(served(50)) << "requests stopped after Redis came back";
  done = true;
  for (auto& c : clients) c.join();
  EXPECT_EQ(other.load(), 0);
  expectAlive();
  const size_t replies = static_cast<size_t>(ok.load()) + 1;
  EXPECT_EQ(auditCount(replies), replies);
  EXPECT_EQ(stop(), 0);
}

// Five thousand idle connections held open: the gateway keeps them and still serves a new one.
TEST_F(FaultTest, FiveThousandHeldConnections) {
  constexpr int kHeld = 5000;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t want = kHeld + 1024;
  if (lim.rlim_cur < want) {
    rlimit raised{want, std::max(lim.rlim_max, want)};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      GTEST_SKIP() << "cannot raise the open-file limit to " << want;
    }
  }
  startServing();  // the gateway inherits the raised limit
  std::vector<int> held;
  held.reserve(kHeld);
  for (int i = 0; i < kHeld; ++i) {
    const int fd = connectLoopback(port_);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    held.push_back(fd);
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(postEcho().status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  int closed = 0;
  for (int fd : held) closed += peerClosed(fd) ? 1 : 0;
  EXPECT_EQ(closed, 0);
  for (int fd : held) ::close(fd);
  held.clear();
  ::setrlimit(RLIMIT_NOFILE, &lim);
  expectAlive();
  EXPECT_EQ(auditCount(2), 2u);
  EXPECT_EQ(stop(), 0);
}

// Slow-loris heads and bodies, and a reader taking its reply a byte at a time: everyone else is
// served at once, slow heads are cut at the head time-out, the slow reader's request is audited.
TEST_F(FaultTest, SlowClientsHoldNobodyUp) {
  upstream_.SetScript([](const RecordedRequest& r) {
    if (r.body.find("\"big\"") != std::string::npos) {
      return testsupport::JSONResult(
          r.body, R"({"content":[{"type":"text","text":")" + std::string(8 << 20, 'x') + "\"}]}");
    }
    return testsupport::JSONResult(r.body, R"({"content":[{"type":"text","text":"hi"}]})");
  });
  startServing();

  constexpr int kEach = 30;
  std::vector<int> heads;
  std::vector<int> bodies;
  for (int i = 0; i < kEach; ++i) {
    const int h = connectLoopback(port_);
    const int b = connectLoopback(port_);
    ASSERT_GE(h, 0);
    ASSERT_GE(b, 0);
    const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    const std::string body = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                             "application/json\r\nContent-Length: 1000\r\n\r\n{";
    ASSERT_GT(::send(h, head.data(), head.size(), MSG_NOSIGNAL), 0);
    ASSERT_GT(::send(b, body.data(), body.size(), MSG_NOSIGNAL), 0);
    heads.push_back(h);
    bodies.push_back(b);
  }
  const auto opened = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done.load()) {
      for (int fd : heads) (void)::send(fd, "a", 1, MSG_NOSIGNAL);
      for (int fd : bodies) (void)::send(fd, " ", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(500ms);
    }
  });

  // The slow reader: a small receive window, a byte a second.
  const int reader = connectLoopback(port_, 4096);
  ASSERT_GE(reader, 0);
  const std::string big = toolCall("big");
  const std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                          "application/json\r\nAccept: application/json\r\nContent-Length: " +
                          std::to_string(big.size()) + "\r\n\r\n" + big;
  ASSERT_EQ(::send(reader, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::thread slowRead([&] {
    char c;
    for (int i = 0; i < 3 && !done.load(); ++i) {
      (void)::recv(reader, &c, 1, 0);
      std::this_thread::sleep_for(1s);
    }
  });

  // Everyone else meanwhile.
  for (int i = 0; i < 20; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(postEcho().status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    std::this_thread::sleep_for(100ms);
  }
  slowRead.join();

  // Heads still unfinished are cut at the head time-out (10 s from the connection's start).
  int cut = 0;
  while (cut < kEach && std::chrono::steady_clock::now() - opened < 20s) {
    cut = 0;
    for (int fd : heads) cut += peerClosed(fd) ? 1 : 0;
    if (cut < kEach) std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(cut, kEach);
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 9s);
  done = true;
  trickle.join();
  for (int fd : heads) ::close(fd);
  for (int fd : bodies) ::close(fd);
  ::close(reader);

  expectAlive();
  // The 20 calls and expectAlive's echo, the slow reader's call; the slow bodies, cut short by
  // their clients, are audited as refusals.
  auditCount(22 + kEach);
  const auto tools = auditedTools();
  EXPECT_EQ(tools.count("echo") ? tools.at("echo") : 0, 21);
  EXPECT_EQ(tools.count("big") ? tools.at("big") : 0, 1);
  EXPECT_EQ(stop(), 0);
}

// The audit directory stops taking new entries (immutable, which binds root too) when the file
// is due for rotation: rotation is skipped and logged, every request is still answered and
// audited in the open file, and rotation happens once the directory takes entries again.
TEST_F(FaultTest, AuditDirectoryTurnsUnwritable) {
  const std::string mnt = dir_ + "/auditfs";
  std::filesystem::create_directory(mnt);
  if (::geteuid() != 0 || ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0) {
    GTEST_SKIP() << "needs root and a tmpfs mount";
  }
  struct Guard {
    std::string path;
    int fd = -1;
    void setImmutable(bool on) const {
      int flags = 0;
      if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return;
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ~Guard() {
      if (fd >= 0) {
        setImmutable(false);
        ::close(fd);
      }
      ::umount2(path.c_str(), MNT_DETACH);
    }
  } guard{mnt, ::open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_GE(guard.fd, 0);
  audit_ = mnt + "/audit.jsonl";
  startServing("  max_size_mb: 1\n");

  guard.setImmutable(true);
  if (::mkdir((mnt + "/probe").c_str(), 0700) == 0) GTEST_SKIP() << "no immutable directories here";
  // Lines of about 4 KiB reach the 1 MiB rotation size within a few hundred requests.
  const std::string call = toolCall("tool_" + std::string(4000, 'x'));
  constexpr int kCalls = 400;
  for (int i = 0; i < kCalls; ++i) ASSERT_EQ(request("POST", "/mcp", call).status, 200) << i;
  EXPECT_TRUE(child_->WaitForStderr("audit rename failed; rotation skipped", 5s)) << child_->Stderr();
  EXPECT_EQ(auditCount(kCalls), static_cast<size_t>(kCalls));
  expectAlive();

  guard.setImmutable(false);
  ASSERT_EQ(request("POST", "/mcp", call).status, 200);
  // Rotated once the directory took entries again, and compressed (done when the plain rotated
  // file is gone): the old file holds every line.
  const std::string rotated = [&] {
    for (const auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      std::vector<std::filesystem::path> entries;
      for (const auto& e : std::filesystem::directory_iterator(mnt)) entries.push_back(e.path());
      for (const auto& p : entries) {
        if (p.extension() == ".gz" && entries.size() == 2) return p.string();
      }
    }
    return std::string();
  }();
  ASSERT_NE(rotated, "") << child_->Stderr();
  std::ifstream in(rotated, std::ios::binary);
  const std::string text = testsupport::Gunzip(
      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kCalls + 2);
  EXPECT_EQ(auditLines().size(), 0u);
  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace halyx::gatewaytest
