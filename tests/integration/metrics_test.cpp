// Black-box tests of GET /metrics: the real binary scraped before and after requests of several
// outcomes, the exposition checked by Prometheus' own parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "serve_fixture.h"

namespace halyx {
namespace {

using namespace std::chrono_literals;
using gatewaytest::PortHolder;
using gatewaytest::Reply;
using gatewaytest::ServeTest;

std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

double At(const std::map<std::string, double>& s, const std::string& k) {
  auto it = s.find(k);
  return it == s.end() ? 0 : it->second;
}

std::string Promtool() {
  const std::string p = std::string(HALYX_TEST_TOOLS_DIR) + "/promtool";
  return std::filesystem::exists(p) ? p : "promtool";
}

// promtool check metrics reads the exposition on stdin; lint findings exit 3, a parse error 1.
int PromtoolCheck(const std::string& dir, const std::string& text) {
  const std::string file = dir + "/scrape.txt";
  std::ofstream(file) << text;
  const std::string cmd = Promtool() + " check metrics < " + file + " > " + dir + "/promtool.out 2>&1";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class MetricsTest : public ServeTest {
 protected:
  void startWith(const std::string& extra) {
    port_ = PortHolder(false).port();
    const std::string path = dir_ + "/metrics.yaml";
    std::ofstream(path) << "listen: \"127.0.0.1:" << port_ << "\"\n"
                        << "upstreams:\n  - name: mock\n    url: " << upstream_.URL() << "\n"
                        << "  - name: down\n    url: http://127.0.0.1:" << PortHolder(false).port()
                        << "\n"
                        << "routes:\n  - match: {tool_name: gone}\n    upstream: down\n"
                        << "default_upstream: mock\n"
                        << "audit:\n  path: " << audit_ << "\n"
                        << "policy:\n  rules:\n    - id: no-blocked\n      action: deny\n"
                        << "      when: {tool_name: blocked}\n"
                        << extra;
    start({"serve", "--config", path});
    for (int i = 0; i < 1500 && child_->Running(); ++i) {
      if (get("/healthz").status == 200) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << child_->Stderr();
  }
  Reply call(const std::string& tool) {
    return request("POST", "/mcp",
                   R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                       R"(","arguments":{}}})");
  }
};

TEST_F(MetricsTest, CountersMoveByTheRequestsMade) {
  startWith("");
  const Reply before = get("/metrics");
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const auto b = Samples(before.body);

  EXPECT_EQ(call("echo").status, 200);
  EXPECT_EQ(call("echo").status, 200);
  EXPECT_EQ(call("blocked").status, 403);
  const int downStatus = call("gone").status;
  EXPECT_GE(downStatus, 500);
  EXPECT_EQ(request("POST", "/mcp", "{not json").status, 400);

  const Reply after = get("/metrics");
  ASSERT_EQ(after.status, 200);
  const auto a = Samples(after.body);
  auto moved = [&](const std::string& k) { return At(a, k) - At(b, k); };
  EXPECT_EQ(moved(R"(halyx_requests_total{method="tools/call",action="allow",status="200",upstream="mock"})"), 2)
      << after.body;
  EXPECT_EQ(moved(R"(halyx_requests_total{method="tools/call",action="deny",status="403",upstream="none"})"), 1)
      << after.body;
  EXPECT_EQ(moved(R"(halyx_requests_total{method="tools/call",action="allow",status=")" +
                  std::to_string(downStatus) + R"(",upstream="down"})"),
            1)
      << after.body;
  EXPECT_EQ(moved(R"(halyx_requests_total{method="none",action="reject",status="400",upstream="none"})"), 1)
      << after.body;
  EXPECT_EQ(moved(R"(halyx_upstream_errors_total{upstream="down",kind="upstream_unreachable"})"), 1);
  EXPECT_EQ(moved("halyx_request_duration_seconds_count"), 5);
  EXPECT_EQ(moved(R"(halyx_upstream_duration_seconds_count{upstream="mock"})"), 2);
  EXPECT_EQ(moved("halyx_audit_lines_total"), 5);
  EXPECT_EQ(At(a, "halyx_requests_in_flight"), 0);
  EXPECT_GT(At(a, "halyx_process_open_fds"), 0);

  EXPECT_EQ(PromtoolCheck(dir_, after.body), 0)
      << std::ifstream(dir_ + "/promtool.out").rdbuf();
  EXPECT_EQ(stop(), 0);
}

TEST_F(MetricsTest, SeparateListenerOnly) {
  const int mport = PortHolder(false).port();
  startWith("metrics:\n  listen: \"127.0.0.1:" + std::to_string(mport) + "\"\n");
  EXPECT_EQ(get("/metrics").status, 404);
  const int main = port_;
  port_ = mport;
  const Reply r = get("/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("halyx_build_info{"), std::string::npos) << r.body;
  EXPECT_EQ(request("POST", "/mcp", "{}").status, 404);
  port_ = main;
  EXPECT_EQ(stop(), 0);
}

TEST_F(MetricsTest, OffWhenDisabled) {
  startWith("metrics:\n  enabled: false\n");
  EXPECT_EQ(get("/metrics").status, 404);
  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace halyx
