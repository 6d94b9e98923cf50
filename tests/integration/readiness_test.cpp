// Readiness under load: the probes keep answering in milliseconds while every request thread is
// busy, so a load balancer never takes a saturated replica out of service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "serve_fixture.h"
#include "support/process.h"

namespace halyx {
namespace {

using namespace std::chrono_literals;
using gatewaytest::PortHolder;
using gatewaytest::ServeTest;
using testsupport::ChildProcess;

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  for (size_t off = 0; off < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads one reply with a Content-Length body; its status, or -1.
int ReadReply(int fd) {
  std::string in;
  char buf[16384];
  size_t need = std::string::npos;
  for (;;) {
    if (need == std::string::npos) {
      const size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        const size_t cl = in.find("Content-Length: ");
        const size_t len = cl < end ? std::stoul(in.substr(cl + 16)) : 0;
        need = end + 4 + len;
      }
    }
    if (need != std::string::npos && in.size() >= need) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    in.append(buf, static_cast<size_t>(n));
  }
  return in.size() >= 12 ? std::stoi(in.substr(9, 3)) : -1;
}

// A JSON array body of `n` small objects: costly to parse, as a tree of many nodes is.
std::string Items(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += i == 0 ? R"({"k":[1,"v"]})" : R"(,{"k":[1,"v"]})";
  return out;
}

TEST_F(ServeTest, ReadinessAnswersWhileRequestThreadsAreSaturated) {
  // One CPU, so one request thread that the load keeps busy.
  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &set)) ++cpu;
  port_ = PortHolder(false).port();
  const std::string cfg = writeConfig(
      "127.0.0.1:" + std::to_string(port_),
      "policy:\n  rules:\n    - {id: burn, action: deny, when: {tool_name: burn}}\n");
  child_ = std::make_unique<ChildProcess>(
      "/usr/bin/taskset",
      std::vector<std::string>{"-c", std::to_string(cpu), gatewaytest::halyxBinary(), "serve",
                               "--config", cfg},
      childOptions_);
  ASSERT_EQ(child_->StartError(), "");
  for (int i = 0; i < 1500 && get("/healthz").status != 200; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(get("/healthz").status, 200) << child_->Stderr();

  // Large calls that the gateway must read and parse on its request thread before refusing.
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"burn",)"
                           R"("arguments":{"items":[)" + Items(100000) + R"(]}}})";
  const std::string call = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Accept: application/json, text/event-stream\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  std::atomic<bool> done{false};
  std::atomic<int> served{0};
  std::vector<std::thread> load;
  for (int t = 0; t < 8; ++t) {
    load.emplace_back([&] {
      while (!done.load()) {
        const int fd = Connect(port_);
        if (fd < 0) return;
        while (!done.load() && SendAll(fd, call) && ReadReply(fd) > 0) ++served;
        ::close(fd);
      }
    });
  }
  while (served.load() < 16) std::this_thread::sleep_for(5ms);

  std::vector<std::chrono::microseconds> took;
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(ReadReply(fd), 200);
    ::close(fd);
    took.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start));
    std::this_thread::sleep_for(10ms);
  }
  done = true;
  for (auto& t : load) t.join();
  std::sort(took.begin(), took.end());
  std::string all;
  for (auto d : took) all += std::to_string(d.count() / 1000) + "ms ";
  // Generous for the sanitizer build on a shared machine; queued behind the load, every other
  // probe took over 200 ms.
  EXPECT_LT(took[took.size() / 2], 25ms) << all;
  EXPECT_LT(took[took.size() * 9 / 10], 60ms) << all;
  EXPECT_GT(served.load(), 16);
  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace halyx
