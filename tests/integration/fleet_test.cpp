// Three gateways behind haproxy, sharing one redis-server for a policy rate limit and one Kafka
// mock cluster for the audit stream: the shared budget holds as one, rolling reloads and rolling
// restarts lose no request, and every line of the three local audit files reaches Kafka.
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <set>
#include <thread>

#include "net/redis_server.h"
#include "serve_fixture.h"
#include "support/kafka_mock.h"

namespace halyx::gatewaytest {
namespace {

constexpr double kRate = 50;
constexpr int kBurst = 5;
// haproxy's health-check interval; two failed checks take a gateway out, and the drain window
// is several intervals longer so that a draining gateway is out of rotation before its listener
// closes even on a loaded machine.
constexpr auto kCheckInterval = 100ms;

std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

size_t LineCount(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

class FleetTest : public ::testing::Test {
 protected:
  struct Gateway {
    std::string dir, config, audit;
    int port = 0;
    std::unique_ptr<ChildProcess> process;
  };

  void SetUp() override {
    haproxy_ = FindProgram("haproxy");
    if (haproxy_.empty()) {
      GTEST_SKIP() << "haproxy is not installed (scripts/bootstrap installs it)";
    }
    if (!redis_.Start()) GTEST_SKIP() << "redis-server is not available";
    kafka_.CreateTopic("audit", 1);
    std::string tmpl = (std::filesystem::temp_directory_path() / "halyx-fleet-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    upstream_.SetScript([](const testsupport::RecordedRequest& r) {
      return testsupport::JSONResult(r.body, R"({"content":[{"type":"text","text":"hi"}]})");
    });
    for (int i = 0; i < 3; ++i) {
      Gateway& g = gateways_[i];
      g.dir = dir_ + "/gw" + std::to_string(i);
      std::filesystem::create_directories(g.dir);
      g.config = g.dir + "/halyx.yaml";
      g.audit = g.dir + "/audit.jsonl";
      g.port = PortHolder(false).port();
      WriteConfig(g);
    }
  }

  void TearDown() override {
    for (auto& g : gateways_) {
      if (g.process && g.process->Running()) g.process->Signal(SIGTERM);
    }
    for (auto& g : gateways_) {
      if (g.process && !g.process->Wait(30s)) ADD_FAILURE() << "gateway did not stop";
      g.process.reset();
    }
    if (balancer_) {
      balancer_->Signal(SIGTERM);
      (void)balancer_->Wait(5s);
      balancer_.reset();
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void WriteConfig(const Gateway& g) {
    std::ofstream(g.config)
        << "listen: \"127.0.0.1:" << g.port << "\"\n"
        << "upstreams:\n  - name: mock\n    url: " << upstream_.URL() << "\n"
        << "default_upstream: mock\n"
        << "audit:\n  path: " << g.audit << "\n"
        << "  sinks:\n    - type: kafka\n      brokers: [\"" << kafka_.bootstraps() << "\"]\n"
        << "      topic: audit\n      flush_interval: 200ms\n"
        << "rate_limit_store:\n  type: redis\n  url: " << redis_.URL() << "\n"
        << "  operation_timeout: 1s\n"
        << "shutdown:\n  drain_signal_window: " << 10 * kCheckInterval.count() << "ms\n"
        << "  grace: 10s\n"
        << "policy:\n  default_action: allow\n  rules:\n"
        << "    - id: shared\n      action: rate_limit\n      when: {tool_name: limited}\n"
        << "      tokens_per_second: " << kRate << "\n      burst: " << kBurst << "\n";
  }

  // Starts gateway `i` and waits until it answers its readiness probe.
  void StartGateway(int i) {
    Gateway& g = gateways_[i];
    g.process = std::make_unique<ChildProcess>(
        halyxBinary(), std::vector<std::string>{"serve", "--config", g.config});
    ASSERT_EQ(g.process->StartError(), "");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && g.process->Running()) {
      if (Status("http://127.0.0.1:" + std::to_string(g.port) + "/readyz") == 200) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "gateway " << i << " did not come up:\n" << g.process->Stderr();
  }

  // haproxy in the foreground, round robin over the three gateways, each checked on /readyz.
  void StartBalancer() {
    lb_port_ = PortHolder(false).port();
    const std::string cfg = dir_ + "/haproxy.cfg";
    std::ofstream out(cfg);
    out << "global\n  maxconn 512\n"
        << "defaults\n  mode http\n  timeout connect 2s\n  timeout client 30s\n"
        // No retries: a request sent to a gateway that stopped must show as failed, not be
        // hidden by a second try elsewhere.
        << "  timeout server 30s\n  timeout check 1s\n  retries 0\n"
        << "frontend fe\n  bind 127.0.0.1:" << lb_port_ << "\n  default_backend gateways\n"
        << "backend gateways\n  balance roundrobin\n  option httpchk GET /readyz\n"
        << "  http-check expect status 200\n"
        << "  default-server inter " << kCheckInterval.count() << "ms fall 2 rise 1\n";
    for (int i = 0; i < 3; ++i) {
      out << "  server gw" << i << " 127.0.0.1:" << gateways_[i].port << " check\n";
    }
    out.close();
    auto check = testsupport::RunProcess(haproxy_, {"-c", "-f", cfg});
    ASSERT_EQ(check.status, 0) << check.out << check.err;
    balancer_ =
        std::make_unique<ChildProcess>(haproxy_, std::vector<std::string>{"-db", "-f", cfg});
    ASSERT_EQ(balancer_->StartError(), "");
    // Every gateway is in rotation once each has answered a request through the balancer.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::array<size_t, 3> before{};
    for (int i = 0; i < 3; ++i) before[i] = LineCount(gateways_[i].audit);
    while (std::chrono::steady_clock::now() < deadline) {
      (void)Call(client_, "free");
      bool all = true;
      for (int i = 0; i < 3; ++i) all = all && LineCount(gateways_[i].audit) > before[i];
      if (all) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "haproxy did not route to every gateway:\n" << balancer_->Stderr();
  }

  int Status(const std::string& url) {
    net::HttpRequest req;
    req.method = "GET";
    req.url = url;
    auto res = net::DoSync(client_, std::move(req), 1 << 16);
    return res ? res->status : -1;
  }

  // One tools/call through the balancer; the HTTP status, or -1 with `error` set.
  int Call(net::HttpClient& client, std::string_view tool, std::string* error = nullptr) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(lb_port_) + "/mcp";
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    req.body = std::make_shared<const std::string>(
        std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")") +
        std::string(tool) + R"(","arguments":{}}})");
    auto res = net::DoSync(client, std::move(req), 1 << 20);
    if (!res) {
      if (error != nullptr) *error = res.error().message();
      return -1;
    }
    return res->status;
  }

  // Clients calling through the balancer until stopped, alternating a rate-limited tool and a
  // free one; anything but 200 or the rate limit's 429 is a failed request.
  class Load {
   public:
    Load(FleetTest& t, int threads) {
      for (int n = 0; n < threads; ++n) {
        threads_.emplace_back([this, &t, n] {
          net::HttpClient client;
          for (int i = n; !done_.load(); ++i) {
            std::string error;
            const int s = t.Call(client, i % 2 == 0 ? "limited" : "free", &error);
            sent_.fetch_add(1);
            if (s != 200 && s != 429) {
              std::lock_guard lock(mu_);
              failures_.push_back(std::to_string(s) + " " + error);
            }
          }
        });
      }
    }
    ~Load() { Stop(); }
    void Stop() {
      done_.store(true);
      for (auto& th : threads_) th.join();
      threads_.clear();
    }
    // Waits until `more` further requests went through.
    void Await(int more) {
      const int until = sent_.load() + more;
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (sent_.load() < until && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
    }
    int Sent() const { return sent_.load(); }
    std::vector<std::string> Failures() {
      std::lock_guard lock(mu_);
      return failures_;
    }

   private:
    std::atomic<bool> done_{false};
    std::atomic<int> sent_{0};
    std::mutex mu_;
    std::vector<std::string> failures_;
    std::vector<std::thread> threads_;
  };

  std::string haproxy_;
  halyx::testing::RedisServer redis_;
  testsupport::KafkaMockCluster kafka_{1};
  testsupport::MockUpstream upstream_;
  net::HttpClient client_;
  std::string dir_;
  std::array<Gateway, 3> gateways_;
  std::unique_ptr<ChildProcess> balancer_;
  int lb_port_ = 0;
};

TEST_F(FleetTest, ActsAsOneGatewayThroughReloadsAndRestarts) {
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(StartGateway(i));
  ASSERT_NO_FATAL_FAILURE(StartBalancer());

  // The shared budget: one principal (every request comes from haproxy's address) drawing on one
  // bucket through three gateways admits the rate over the time plus the burst, within 5 %.
  {
    constexpr int kThreads = 6;
    std::atomic<bool> done{false};
    std::atomic<int> admitted{0};
    std::atomic<int> other{0};
    std::vector<std::thread> clients;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < kThreads; ++t) {
      clients.emplace_back([&] {
        net::HttpClient client;
        while (!done.load()) {
          const int s = Call(client, "limited");
          if (s == 200) {
            admitted.fetch_add(1);
          } else if (s != 429) {
            other.fetch_add(1);
          }
        }
      });
    }
    std::this_thread::sleep_for(5s);
    done.store(true);
    for (auto& th : clients) th.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double expected = kRate * seconds + kBurst;
    EXPECT_EQ(other.load(), 0);
    EXPECT_NEAR(admitted.load(), expected, expected * 0.05)
        << "over " << seconds << " s; the fleet must admit as one bucket";
  }

  Load load(*this, 4);
  load.Await(50);

  // Rolling reload: each gateway in turn takes a hang-up under load.
  for (auto& g : gateways_) {
    const std::string done = "INFO config reloaded\n";
    const auto reloads = [&] {
      const std::string err = g.process->Stderr();
      size_t n = 0;
      for (size_t at = err.find(done); at != std::string::npos; at = err.find(done, at + 1)) ++n;
      return n;
    };
    const size_t before = reloads();
    ASSERT_TRUE(g.process->Signal(SIGHUP));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (reloads() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(reloads(), before) << g.process->Stderr();
    load.Await(50);
  }

  // Rolling restart: each gateway in turn stops (readiness fails, haproxy takes it out within the
  // drain window), starts again and is back in rotation before the next one goes.
  for (int i = 0; i < 3; ++i) {
    Gateway& g = gateways_[i];
    ASSERT_TRUE(g.process->Signal(SIGTERM));
    // Readiness fails well within the drain window, while the listener still answers.
    const std::string readyz = "http://127.0.0.1:" + std::to_string(g.port) + "/readyz";
    const auto signalled = std::chrono::steady_clock::now();
    while (Status(readyz) == 200 &&
           std::chrono::steady_clock::now() - signalled < 10 * kCheckInterval) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(Status(readyz), 503) << "gateway " << i << " still ready after SIGTERM";
    const auto st = g.process->Wait(30s);
    ASSERT_TRUE(st.has_value()) << g.process->Stderr();
    EXPECT_EQ(*st, 0) << g.process->Stderr();
    const size_t lines = LineCount(g.audit);
    ASSERT_NO_FATAL_FAILURE(StartGateway(i));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (LineCount(g.audit) == lines && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(LineCount(g.audit), lines) << "gateway " << i << " not back in rotation";
    load.Await(50);
  }
  load.Stop();
  EXPECT_GT(load.Sent(), 0);
  EXPECT_EQ(load.Failures(), std::vector<std::string>{});

  // Every line of the three local files reaches the shared topic (the last ones through each
  // gateway's final flush).
  for (auto& g : gateways_) ASSERT_TRUE(g.process->Signal(SIGTERM));
  for (auto& g : gateways_) {
    const auto st = g.process->Wait(30s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, 0) << g.process->Stderr();
  }
  std::set<std::string> local;
  size_t count = 0;
  for (auto& g : gateways_) {
    std::ifstream in(g.audit);
    for (std::string l; std::getline(in, l);) {
      ++count;
      local.insert(std::string(boost::json::parse(l).at("event_id").as_string()));
    }
  }
  ASSERT_EQ(local.size(), count) << "event IDs repeat across the fleet";
  std::set<std::string> produced;
  for (const auto& r : testsupport::ConsumeAll(kafka_.bootstraps(), "audit", 1, count)) {
    produced.insert(std::string(boost::json::parse(r.value).at("event_id").as_string()));
  }
  std::vector<std::string> missing;
  std::set_difference(local.begin(), local.end(), produced.begin(), produced.end(),
                      std::back_inserter(missing));
  EXPECT_EQ(missing.size(), 0u) << "of " << count << " lines, first missing: "
                                << (missing.empty() ? "" : missing.front());
}

}  // namespace
}  // namespace halyx::gatewaytest
