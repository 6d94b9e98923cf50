// Log rotation the way operators run it against the real binary: the audit file moved away and
// SIGUSR1, SIGUSR1 during start-up, size rotation with a cap on the rotated files, and pidfiles
// left behind by a gateway that is gone.
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "serve_fixture.h"

namespace halyx {
namespace {

using namespace std::chrono_literals;
using gatewaytest::ServeTest;

class LogRotateTest : public ServeTest {
 protected:
  static size_t lineCount(const std::string& path) {
    std::ifstream in(path);
    size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }
  // Waits until `path` holds `n` lines (the audit line is written after the reply).
  static bool waitForLines(const std::string& path, size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (lineCount(path) >= n) return lineCount(path) == n;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Whether the process ignores `sig` (the SigIgn mask of /proc/<pid>/status).
  static bool ignores(pid_t pid, int sig) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("SigIgn:")) {
        return ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) != 0;
      }
    }
    return false;
  }
  // The rotated files of the audit log, by name.
  std::vector<std::string> rotated() const {
    constexpr std::string_view kPrefix = "audit.jsonl.";
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      const std::string full = e.path().filename().string();
      std::string_view name = full;
      if (!name.starts_with(kPrefix)) continue;
      name.remove_prefix(kPrefix.size());
      if (name.ends_with(".gz")) name.remove_suffix(3);
      if (name.size() == 19 && name.find_first_not_of("0123456789") == std::string_view::npos) {
        out.push_back(full);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(LogRotateTest, MovedAuditLogIsReopenedOnUSR1) {
  startServing();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(postEcho().status, 200);
  ASSERT_TRUE(waitForLines(audit_, 3));
  const std::string moved = audit_ + ".1";
  std::filesystem::rename(audit_, moved);
  // Until the signal the gateway writes on into the moved file.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(postEcho().status, 200);
  ASSERT_TRUE(waitForLines(moved, 5));
  EXPECT_FALSE(std::filesystem::exists(audit_));

  ASSERT_TRUE(child_->Signal(SIGUSR1));
  ASSERT_TRUE(child_->WaitForStderr("INFO audit log reopened path=" + audit_ + "\n", 5s))
      << child_->Stderr();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(postEcho().status, 200);
  EXPECT_TRUE(waitForLines(audit_, 4));
  EXPECT_EQ(lineCount(moved), 5u);
  EXPECT_TRUE(child_->Running());

  // A reopen that fails keeps the open file.
  std::filesystem::rename(audit_, audit_ + ".2");
  std::filesystem::create_directory(audit_);
  ASSERT_TRUE(child_->Signal(SIGUSR1));
  ASSERT_TRUE(child_->WaitForStderr("ERROR audit log reopen failed path=" + audit_, 5s))
      << child_->Stderr();
  ASSERT_EQ(postEcho().status, 200);
  EXPECT_TRUE(waitForLines(audit_ + ".2", 5));
  EXPECT_EQ(stop(), 0);
}

// From its first instruction the gateway ignores SIGUSR1, and later reopens on it.
TEST_F(LogRotateTest, USR1DuringStartUpDoesNotEndTheGateway) {
  port_ = gatewaytest::PortHolder(false).port();
  start({"--config", writeConfig("127.0.0.1:" + std::to_string(port_))});
  for (int i = 0; i < 5000 && child_->Running() && !ignores(child_->Pid(), SIGUSR1); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  int sent = 0;
  while (child_->Running() && get("/healthz").status != 200 && sent < 10000) {
    child_->Signal(SIGUSR1);
    ++sent;
  }
  ASSERT_TRUE(child_->Running()) << child_->Stderr();
  EXPECT_GT(sent, 0);
  EXPECT_EQ(postEcho().status, 200);
  EXPECT_EQ(stop(), 0);
}

TEST_F(LogRotateTest, SizeRotationUnderLoadKeepsTheNewestBackups) {
  startServing("  max_size_mb: 1\n  max_backups: 2\n");
  // Lines of about 4 KiB: a rotation every ~250 requests.
  const std::string body = fmt::format(
      R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"{}","arguments":{{}}}}}})",
      std::string(4000, 't'));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 350;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&] {
      net::HttpClient client;
      for (int i = 0; i < kPerThread; ++i) {
        net::HttpRequest req;
        req.method = "POST";
        req.url = "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
        req.headers.Set("Content-Type", "application/json");
        req.headers.Set("Accept", "application/json, text/event-stream");
        req.body = std::make_shared<const std::string>(body);
        auto res = net::DoSync(client, std::move(req), 1 << 20);
        if (res && res->status == 200) ok.fetch_add(1);
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok.load(), kThreads * kPerThread);

  // Compression and the retention pass run after each rotation, off the request path.
  std::vector<std::string> names;
  for (int i = 0; i < 500; ++i) {
    names = rotated();
    if (names.size() == 2 && names[0].ends_with(".gz") && names[1].ends_with(".gz")) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(names.size(), 2u) << fmt::format("{}", fmt::join(names, " "));
  EXPECT_TRUE(names[0].ends_with(".gz") && names[1].ends_with(".gz"));
  // Nothing but the audit log, its two newest rotations and the configuration is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 4);
  EXPECT_EQ(child_->Stderr().find("ERROR"), std::string::npos) << child_->Stderr();
  EXPECT_EQ(stop(), 0);
}

TEST_F(LogRotateTest, StalePidfileIsReplacedALiveGatewayRefuses) {
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string pidfile = dir_ + "/halyx.pid";
  std::ofstream(pidfile) << dead << "\n";

  startServing("", {"--pidfile", pidfile});
  EXPECT_TRUE(child_->WaitForStderr(
      fmt::format("WARN pidfile stale; replaced path={} pid={}\n", pidfile, dead), 5s))
      << child_->Stderr();
  EXPECT_EQ(*base::ReadFile(pidfile), fmt::format("{}\n", child_->Pid()));

  // A second start against the running gateway's pidfile still refuses.
  const std::string second = dir_ + "/second.yaml";
  std::ofstream(second) << "listen: \"127.0.0.1:" << gatewaytest::PortHolder(false).port()
                        << "\"\naudit:\n  path: " << dir_ << "/second.jsonl\n";
  testsupport::ChildProcess other(gatewaytest::halyxBinary(),
                                  {"--pidfile", pidfile, "--config", second});
  ASSERT_EQ(other.Wait(30s), 74) << other.Stderr();
  EXPECT_NE(other.Stderr().find("ERROR pidfile write path=" + pidfile + " err=\"open " + pidfile +
                                ": file exists\""),
            std::string::npos)
      << other.Stderr();
  EXPECT_EQ(*base::ReadFile(pidfile), fmt::format("{}\n", child_->Pid()));
  EXPECT_EQ(postEcho().status, 200);
  EXPECT_EQ(stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(pidfile));
}

}  // namespace
}  // namespace halyx
