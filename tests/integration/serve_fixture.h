// The black-box fixture: the real `halyx serve` on a free loopback port in front of a mock
// upstream, with a temporary directory for its configuration and audit file.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "support/mock_upstream.h"
#include "support/process.h"

namespace halyx::gatewaytest {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

// An unset or empty variable falls back to the path built in at compile time.
inline std::string halyxBinary() {
  const char* v = std::getenv("HALYX_BINARY");
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(HALYX_DEFAULT_BINARY);
}

// A socket bound to a free loopback port; kept open (listening) only when asked.
class PortHolder {
 public:
  // Binding to port 0 lets the kernel pick a free port, and `getsockname` reads back which one. If
  // either call fails, `port()` stays 0.
  explicit PortHolder(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    // A listening holder keeps the port taken, so a gateway told to use it fails to bind.
    // Otherwise the socket is closed at once to let the gateway bind the port itself.
    if (listen) {
      (void)::listen(fd_, 1);
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Sends `bytes` on a fresh connection and reads until the server closes it or `wait` passes.
// `closed` tells which of the two happened.
inline std::string rawExchange(int port, std::string_view bytes, std::chrono::milliseconds wait,
                        bool* closed = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The text returned here starts unlike any status line, so a caller's prefix check fails and
  // prints it. `closed` is left untouched.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  for (size_t off = 0; off < bytes.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the test program. A short send just moves `off` on.
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading everything
    off += static_cast<size_t>(n);
  }
  std::string out;
  // One deadline for the whole reply, so a server that trickles bytes cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool eof = false;
  while (!eof) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close; an error such as a reset, which a server closing with unread input
    // may cause, counts as closed too.
    if (n <= 0) {
      eof = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  if (closed != nullptr) *closed = eof;
  ::close(fd);
  return out;
}

struct Reply {
  // -1 stands for a call without an HTTP answer; `body` then holds the transport error's text.
  int status = -1;
  std::string body;
  net::Headers headers;
};

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the chosen name over the X's, so it needs a writable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "halyx-serve-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    audit_ = dir_ + "/audit.jsonl";
    upstream_.SetScript([](const testsupport::RecordedRequest& r) {
      return testsupport::JSONResult(r.body, R"({"content":[{"type":"text","text":"hi"}]})");
    });
  }
  void TearDown() override {
    // A gateway still running here means that the test ended before it was stopped; its log helps
    // to see why. The child goes before the directory that holds its files.
    if (child_ && child_->Running()) ADD_FAILURE() << "stderr:\n" << child_->Stderr();
    child_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A configuration on `listen` with the mock upstream; `extra` is appended as written.
  std::string writeConfig(const std::string& listen, const std::string& extra = "") {
    const std::string path = dir_ + "/halyx.yaml";
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // gateway reads it. `extra` follows at top level and must therefore start with a new top-level
    // key, such as `policy:`.
    std::ofstream(path) << "listen: \"" << listen << "\"\n"
                        << "upstreams:\n  - name: mock\n    url: " << upstream_.URL() << "\n"
                        << "default_upstream: mock\n"
                        << "audit:\n  path: " << audit_ << "\n"
                        << extra;
    return path;
  }

  // Launches the child without waiting for it to serve, so tests of failed starts can use it too.
  void start(const std::vector<std::string>& args) {
    child_ = std::make_unique<ChildProcess>(halyxBinary(), args, childOptions_);
    ASSERT_EQ(child_->StartError(), "");
  }

  // Starts the gateway on a free port and waits until /healthz answers.
  void startServing(const std::string& extra = "", std::vector<std::string> args = {}) {
    port_ = PortHolder(false).port();
    args.insert(args.begin(), "serve");
    args.push_back("--config");
    args.push_back(writeConfig("127.0.0.1:" + std::to_string(port_), extra));
    start(args);
    // Gives up early when the child exits. The `FAIL` below returns from this method, not from the
    // test that called it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && child_->Running()) {
      if (get("/healthz").status == 200) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "gateway did not come up; stderr:\n" << child_->Stderr();
  }

  Reply request(const std::string& method, const std::string& path, const std::string& body = "",
                const net::Headers& extra = {}) {
    net::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    if (!body.empty()) {
      req.headers.Set("Content-Type", "application/json");
      req.headers.Set("Accept", "application/json, text/event-stream");
      req.body = std::make_shared<const std::string>(body);
    }
    for (const auto& [name, value] : extra.Fields()) req.headers.Add(name, value);
    auto res = net::DoSync(client_, std::move(req), 1 << 20);
    // A refused connection becomes status -1, which `startServing` simply reads as not up yet.
    if (!res) return Reply{-1, res.error().message(), {}};
    return Reply{res->status, std::move(res->body), std::move(res->headers)};
  }
  Reply get(const std::string& path) { return request("GET", path); }
  Reply postEcho(const net::Headers& extra = {}) {
    return request(
        "POST", "/mcp",
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})",
        extra);
  }

  // A missing file gives an empty list, and an unfinished last line is returned like a whole one.
  std::vector<std::string> auditLines() {
    std::ifstream in(audit_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // Sends SIGTERM and returns the exit status.
  int stop() {
    // The result is -1 if the gateway is still running after 30 seconds, so a comparison with 0
    // fails as well.
    EXPECT_TRUE(child_->Signal(SIGTERM));
    auto st = child_->Wait(30s);
    EXPECT_TRUE(st.has_value()) << child_->Stderr();
    return st.value_or(-1);
  }

  std::string dir_;
  std::string audit_;
  int port_ = 0;
  testsupport::MockUpstream upstream_;
  net::HttpClient client_;
  std::unique_ptr<ChildProcess> child_;
  testsupport::ProcessOptions childOptions_;  // the gateway's environment
};

}  // namespace halyx::gatewaytest
