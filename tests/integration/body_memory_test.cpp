// Black-box tests of what request bodies may cost the gateway in memory: stalled uploads from
// callers without credentials, and authenticated callers over the body bounds.
#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <fstream>
#include <future>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "keyhash/hash.h"
#include "raw_socket.h"
#include "serve_fixture.h"

namespace halyx {
namespace {

using gatewaytest::connectFrom;
using gatewaytest::readFor;
using gatewaytest::sendAll;

using namespace std::chrono_literals;
using gatewaytest::ServeTest;

constexpr std::string_view kEcho =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{}}})";

std::string postHead(std::string_view extra, size_t length) {
  return fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Accept: application/json, text/event-stream\r\n{}Content-Length: {}\r\n\r\n",
      extra, length);
}

// The gateway's resident set in bytes, from /proc.
size_t residentBytes(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

class BodyMemoryTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    key_ = keyhash::NewPlainKey().value();
    // Cheap parameters keep the test fast; the store treats them like any other.
    const std::string hash = keyhash::HashKeyWith(key_, 64, 1, 1).value();
    auth_ = "auth:\n  enabled: true\n  keys:\n    - id: k1\n      hash: \"" + hash + "\"\n";
  }
  std::string bearer() const { return "Authorization: Bearer " + key_ + "\r\n"; }
  // One authenticated echo call from `source`; the raw reply.
  std::string echoFrom(const char* source) {
    const int fd = connectFrom(source, port_);
    if (fd < 0) return "connect failed";
    sendAll(fd, postHead(bearer() + "Connection: close\r\n", kEcho.size()) + std::string(kEcho));
    std::string got = readFor(fd, 10s);
    ::close(fd);
    return got;
  }
  // Reject records of this error kind, once at least `want` are written (or after 10 s).
  size_t rejects(std::string_view errorKind, size_t want) {
    size_t n = 0;
    for (int i = 0; i < 500; ++i) {
      n = 0;
      for (const auto& l : auditLines()) {
        const auto o = boost::json::parse(l).as_object();
        n += o.at("action").as_string() == "reject" && o.at("error_kind").as_string() == errorKind;
      }
      if (n >= want) break;
      std::this_thread::sleep_for(20ms);
    }
    return n;
  }

  std::string key_;
  std::string auth_;
};

// 120 uploads without credentials, each declaring 16 MiB and stalling after 15 MiB, from one
// address inside its input limit: each gets its 401 at once, none is held in memory, and an
// authenticated caller from another address is answered meanwhile.
TEST_F(BodyMemoryTest, StalledUploadsWithoutCredentialsHoldNoMemory) {
#if defined(__SANITIZE_ADDRESS__)
  // Fake stacks (detect_stack_use_after_return) put the frames of every thread on the heap: about
  // 7 MiB per I/O thread whatever the traffic, which would drown what is measured here.
  const char* asan = std::getenv("ASAN_OPTIONS");
  childOptions_.env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                              ":detect_stack_use_after_return=0");
#endif
  startServing(auth_ + "input_rate_limit: {enabled: true, requests_per_second: 1000, burst: 1000}\n");
  ASSERT_TRUE(echoFrom("127.0.0.2").starts_with("HTTP/1.1 200 ")) << "no second address";
  const size_t baseline = residentBytes(child_->Pid());
  ASSERT_GT(baseline, 0u);
  // Sanitizer builds carry shadow memory and a quarantine of freed blocks (about 140 MiB here):
  // the bound is then on the growth over the gateway's own baseline. Holding the uploads grows
  // the gateway by about as much as was sent, 1.8 GB in all.
#if defined(__SANITIZE_ADDRESS__)
  const size_t bound = baseline + (size_t{100} << 20);
#else
  const size_t bound = size_t{100} << 20;
#endif

  constexpr int kUploads = 120;
  constexpr size_t kDeclared = 16777215;
  const std::string piece(1 << 20, 'x');
  std::atomic<size_t> peak{baseline};
  std::atomic<bool> over{false};
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done.load()) {
      const size_t rss = residentBytes(child_->Pid());
      if (rss > peak.load()) peak = rss;
      if (rss > bound) over = true;
      std::this_thread::sleep_for(10ms);
    }
  });

  std::vector<int> fds;
  for (int i = 0; i < kUploads; ++i) {
    const int fd = connectFrom("127.0.0.1", port_);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  std::atomic<int> refused{0};
  std::atomic<size_t> sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&, t] {
      for (size_t i = static_cast<size_t>(t); i < fds.size() && !over.load(); i += 8) {
        const int fd = fds[i];
        if (!sendAll(fd, postHead("", kDeclared))) continue;
        if (readFor(fd, 3s, "\r\n\r\n").starts_with("HTTP/1.1 401 ")) ++refused;
        // The rest of the 15 MiB as a client that writes its whole body before reading would.
        for (int mib = 0; mib < 15 && !over.load() && sendAll(fd, piece); ++mib) {
          sent += piece.size();
        }
      }
    });
  }
  // Meanwhile, an authenticated caller from another address is served.
  const std::string other = echoFrom("127.0.0.2");
  for (auto& s : senders) s.join();
  done = true;
  watch.join();
  for (int fd : fds) ::close(fd);

  EXPECT_FALSE(over.load()) << "peak RSS " << (peak.load() >> 20) << " MiB, baseline "
                            << (baseline >> 20) << " MiB, " << (sent.load() >> 20)
                            << " MiB sent";
  EXPECT_TRUE(other.starts_with("HTTP/1.1 200 ")) << other.substr(0, 200);
  EXPECT_EQ(refused.load(), kUploads);
  EXPECT_EQ(rejects("unauthorized", kUploads), static_cast<size_t>(kUploads));
  EXPECT_EQ(upstream_.RequestCount(), 2u);  // the two authenticated calls
  ASSERT_TRUE(child_->Running()) << child_->Stderr();
  EXPECT_EQ(stop(), 0);
}

// Authenticated callers past their address's bound get 503 with Retry-After, audited; another
// address has a bound of its own, and the bytes come back when a request ends.
TEST_F(BodyMemoryTest, AuthenticatedCallersOverThePerClientBoundAreRefused) {
  startServing(auth_ + "server:\n  max_buffered_body_bytes: 16777216\n"
                       "  max_buffered_body_bytes_per_client: 4194304\n");
  constexpr size_t kDeclared = 3 << 20;
  // Two bodies of 3 MiB under a bound of 4 MiB: whichever asks second is refused at once.
  const int a = connectFrom("127.0.0.1", port_);
  const int b = connectFrom("127.0.0.1", port_);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(sendAll(a, postHead(bearer(), kDeclared)));
  ASSERT_TRUE(sendAll(b, postHead(bearer(), kDeclared)));
  std::string gotA, gotB;
  for (int i = 0; i < 100 && gotA.empty() && gotB.empty(); ++i) {
    gotA = readFor(a, 50ms, "}}");
    gotB = readFor(b, 50ms, "}}");
  }
  ASSERT_NE(gotA.empty(), gotB.empty()) << gotA << gotB;
  const std::string& refused = gotA.empty() ? gotB : gotA;
  const int held = gotA.empty() ? a : b;
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
  EXPECT_NE(refused.find("\r\nRetry-After: 1\r\n"), std::string::npos) << refused;
  EXPECT_TRUE(refused.ends_with(R"({"jsonrpc":"2.0","error":{"code":-32003,"message":"busy"}})"))
      << refused;
  EXPECT_EQ(rejects("body_budget", 1), 1u);

  // Another address is not held up by this one's bodies.
  EXPECT_TRUE(echoFrom("127.0.0.2").starts_with("HTTP/1.1 200 "));

  // The held body completes; its bytes come back for the next caller.
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"p":")";
  body += std::string(kDeclared - body.size() - 3, 'x') + "\"}}";
  ASSERT_TRUE(sendAll(held, body));
  EXPECT_TRUE(readFor(held, 10s, "\r\n\r\n").starts_with("HTTP/1.1 200 "));
  ::close(a);
  ::close(b);
  EXPECT_TRUE(echoFrom("127.0.0.1").starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(upstream_.RequestCount(), 3u);
  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace halyx
