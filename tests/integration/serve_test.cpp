// Black-box tests of `halyx serve`: the real binary on a loopback port in front of a mock upstream,
// driven over HTTP and signals, judged by its replies, exit status, log and audit file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "support/mock_upstream.h"
#include "support/process.h"
#include "serve_fixture.h"

namespace halyx {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

using gatewaytest::PortHolder;
using gatewaytest::Reply;
using gatewaytest::ServeTest;
using gatewaytest::halyxBinary;

TEST_F(ServeTest, RelaysProbesAndStops) {
  startServing();

  const Reply r = postEcho();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("text":"hi")"), std::string::npos) << r.body;
  EXPECT_EQ(upstream_.RequestCount(), 1u);
  // The audit line may land after the reply, so the file is polled, for about two seconds at most.
  for (int i = 0; i < 100 && auditLines().empty(); i++) std::this_thread::sleep_for(20ms);
  const auto lines = auditLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("method":"tools/call")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("tool_name":"echo")"), std::string::npos) << lines[0];

  struct Case {
    std::string method, path;
    int status;
    std::string body;   // checked when not "*"
    std::string allow;  // checked for 405
  };
  // The configuration has no `auth` section, and the protected-resource document is expected to be
  // absent, hence the 404. Wrong methods get 405 with the accepted ones in `Allow`.
  const std::vector<Case> cases = {
      {"GET", "/healthz", 200, "", ""},
      {"GET", "/readyz", 200, "{\"status\":\"ok\"}\n", ""},
      {"GET", "/mcp", 405, "*", "POST"},
      {"PUT", "/mcp", 405, "*", "POST"},
      {"POST", "/healthz", 405, "*", "GET, HEAD"},
      {"GET", "/metrics", 200, "*", ""},
      {"GET", "/.well-known/oauth-protected-resource", 404, "*", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Reply got = request(c.method, c.path);
    EXPECT_EQ(got.status, c.status) << got.body;
    if (c.body != "*") {
      EXPECT_EQ(got.body, c.body);
    }
    if (c.status == 405) {
      EXPECT_EQ(got.headers.Get("Allow"), c.allow);
    }
    if (c.path == "/readyz") {
      EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
    }
  }

  // A SIGHUP reloads the unchanged file and the gateway keeps serving.
  ASSERT_TRUE(child_->Signal(SIGHUP));
  // Waiting for the log line makes sure the reload is over before the next probe.
  EXPECT_TRUE(child_->WaitForStderr("INFO config reloaded\n", 10s)) << child_->Stderr();
  EXPECT_EQ(get("/healthz").status, 200);

  EXPECT_EQ(stop(), 0);
  // Taken after the stop so that it holds the shutdown lines as well. The window of 0s and the
  // grace of 30s are the values used when the configuration has no `shutdown` section.
  const std::string log = child_->Stderr();
  EXPECT_NE(log.find("INFO halyx listening addr=127.0.0.1:" + std::to_string(port_) + " tls=false"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("INFO shutdown: draining drain_signal_window=0s grace=30s"), std::string::npos)
      << log;
  // The listener is on loopback, so running without authentication is no cause for a warning;
  // `StartFailures` covers the address that is.
  EXPECT_EQ(log.find("authentication is DISABLED"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
}

// A server-to-client redact rule rewrites the tool's result on its way back, and the request's
// audit line names the rule.
// server.io_threads sets the I/O threads; the default follows the CPUs the process may use,
// so a gateway pinned to one CPU runs one.
TEST_F(ServeTest, IOThreadsAreConfiguredOrFollowTheCPUs) {
  // Reads the kernel's count for the child. `Threads:` is eight characters long, and `stoi` skips
  // the tab after it. The result is -1 when the line is not found.
  auto threads = [&] {
    std::ifstream in("/proc/" + std::to_string(child_->Pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
  };
  std::map<int, int> seen;
  for (const int n : {1, 5}) {
    startServing(fmt::format("server:\n  io_threads: {}\n", n));
    EXPECT_EQ(postEcho().status, 200);
    seen[n] = threads();
    EXPECT_EQ(stop(), 0);
  }
  // The total may include threads besides the I/O ones, so the difference is what counts: going
  // from 1 to 5 has to add exactly 4.
  EXPECT_EQ(seen[5] - seen[1], 4) << seen[1] << " " << seen[5];

  // Pinned to one CPU (as taskset or a cpuset does), the default is one I/O thread.
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  // CPU 0 may be outside the allowed set, so the first allowed one is looked up; with 2 to 5
  // allowed it is 2.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // inherited by the child
  startServing();
  // The gateway has its mask by now; the test goes back to its own CPUs so that later tests are
  // not pinned.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(postEcho().status, 200);
  // No `io_threads` is configured here, so the total has to equal the one measured with the
  // setting at 1.
  EXPECT_EQ(threads(), seen[1]);
  EXPECT_EQ(stop(), 0);
}

TEST_F(ServeTest, RedactsToolResults) {
  upstream_.SetScript([](const testsupport::RecordedRequest& r) {
    return testsupport::JSONResult(r.body,
                                   R"({"content":[{"type":"text","text":"token sk-live42"}]})");
  });
  // The pattern takes in the whole of `sk-live42`, so `token sk-live42` comes back as `token
  // [key]`. The rule names the direction, so it applies to the result, not the call.
  startServing(
      "policy:\n"
      "  rules:\n"
      "    - id: scrub-keys\n"
      "      action: redact\n"
      "      when: {tool_name: echo, direction: server_to_client}\n"
      "      redact:\n"
      "        - regex: \"sk-[a-z0-9]+\"\n"
      "          replacement: \"[key]\"\n");
  const Reply r = postEcho();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("text":"token [key]")"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("sk-live42"), std::string::npos) << r.body;
  for (int i = 0; i < 100 && auditLines().empty(); i++) std::this_thread::sleep_for(20ms);
  const auto lines = auditLines();
  ASSERT_EQ(lines.size(), 1u);
  // One line covers both ways: the call itself was allowed, and the change to its reply is
  // recorded in separate fields.
  EXPECT_NE(lines[0].find(R"("action":"allow")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("reply_action":"redact","reply_rule_id":"scrub-keys")"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(stop(), 0);
}

TEST_F(ServeTest, DrainWindowFailsReadinessOnly) {
  startServing("shutdown:\n  drain_signal_window: 1s\n  grace: 5s\n");
  // Taken before the signal, so the elapsed time measured at the end cannot come out shorter than
  // the window.
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(child_->Signal(SIGTERM));
  // The log line shows that the drain has begun; a probe sent earlier could still find the gateway
  // ready.
  ASSERT_TRUE(child_->WaitForStderr("shutdown: draining", 10s)) << child_->Stderr();

  // The 503 tells a load balancer to send no more, while calls that still arrive during the window
  // are served. These probes must fit in the one-second window.
  const Reply ready = get("/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "");
  EXPECT_EQ(get("/healthz").status, 200);
  EXPECT_EQ(postEcho().status, 200);

  // A second signal during the drain is ignored.
  ASSERT_TRUE(child_->Signal(SIGINT));
  EXPECT_FALSE(child_->Wait(100ms).has_value());
  const auto st = child_->Wait(30s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0) << child_->Stderr();
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 1s);
  EXPECT_NE(child_->Stderr().find("drain_signal_window=1s grace=5s"), std::string::npos)
      << child_->Stderr();
}

// `halyx healthcheck` against the gateway and against a peer answering every kind of status.
TEST_F(ServeTest, HealthcheckCommand) {
  // The path picks the status: `/404` becomes `404` without its slash and is answered as such.
  // `/moved` redirects to `/204`, so the command has to follow it to report success.
  upstream_.SetScript([](const testsupport::RecordedRequest& r) {
    testsupport::MockReply m;
    m.headers.clear();
    if (r.target == "/moved") {
      m.status = 301;
      m.headers.push_back({"Location", "/204"});
    } else {
      m.status = std::stoi(r.target.substr(1));
    }
    return m;
  });
  // Long enough for both health checks at the end to run while the gateway drains.
  startServing("shutdown:\n  drain_signal_window: 10s\n  grace: 5s\n");
  // Standard output comes first, then standard error; a command that does not finish in 30 seconds
  // counts as -1.
  auto run = [](std::vector<std::string> args) {
    args.insert(args.begin(), "healthcheck");
    testsupport::ChildProcess p(gatewaytest::halyxBinary(), args);
    const auto st = p.Wait(30s);
    return std::make_pair(st.value_or(-1), p.Stdout() + p.Stderr());
  };
  const std::string gw = "http://127.0.0.1:" + std::to_string(port_);
  const std::string peer = upstream_.URL();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // exact; "*" followed by a prefix for a prefix
  } cases[] = {
      {{"--url", gw + "/healthz"}, 0, ""},
      {{"--url", peer + "/204"}, 0, ""},
      {{"--url", peer + "/299"}, 0, ""},
      {{"--url", peer + "/moved"}, 0, ""},
      {{"--url", peer + "/404"}, 1, "halyx healthcheck: healthcheck status 404 Not Found\n"},
      {{"--bogus"}, 1, "*halyx healthcheck: flag provided but not defined: -bogus"},
      {{"--url", "http://127.0.0.1:1/healthz", "--timeout", "500ms"}, 1, "*halyx healthcheck: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto [status, out] = run(c.args);
    EXPECT_EQ(status, c.status) << out;
    if (c.output.starts_with("*")) {
      EXPECT_TRUE(out.starts_with(c.output.substr(1))) << out;
    } else {
      EXPECT_EQ(out, c.output);
    }
  }

  // Draining: alive, not ready.
  ASSERT_TRUE(child_->Signal(SIGTERM));
  ASSERT_TRUE(child_->WaitForStderr("shutdown: draining", 10s));
  EXPECT_EQ(run({"--url", gw + "/healthz"}).first, 0);
  EXPECT_EQ(run({"--url", gw + "/readyz"}),
            std::make_pair(1, std::string("halyx healthcheck: healthcheck status 503 Service "
                                          "Unavailable\n")));
  EXPECT_EQ(child_->Wait(30s), 0);
}

TEST_F(ServeTest, GraceBoundsTheStop) {
  // The upstream holds its answer for two seconds, ten times the grace, so the call is still open
  // when the grace runs out.
  testsupport::MockReply slow = testsupport::JSONResult("{\"id\":1}", "{}");
  slow.head_delay = 2s;
  upstream_.Always(slow);
  startServing("shutdown:\n  grace: 200ms\n");
  std::thread inflight([this] { (void)postEcho(); });
  // The signal must not go out before the call has reached the upstream, or there would be nothing
  // to drain.
  for (int i = 0; i < 500 && upstream_.RequestCount() == 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(upstream_.RequestCount(), 1u);

  const auto signalled = std::chrono::steady_clock::now();
  // A grace that runs out is logged as an error, but the exit status stays 0.
  EXPECT_EQ(stop(), 0);
  // Below the two seconds of the upstream's delay, so passing means that the stop did not wait for
  // the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1800ms);
  inflight.join();
  EXPECT_NE(child_->Stderr().find("ERROR graceful shutdown err=\"context deadline exceeded\""),
            std::string::npos)
      << child_->Stderr();
}

TEST_F(ServeTest, StartFailures) {
  // Listens until the test ends, so a start on `busyAddr` that gets as far as binding fails there.
  PortHolder busy(true);
  const std::string busyAddr = "127.0.0.1:" + std::to_string(busy.port());
  const std::string exposedAddr = "0.0.0.0:" + std::to_string(PortHolder(false).port());
  const std::string tlsMissing =
      "tls:\n  cert_file: " + dir_ + "/missing.crt\n  key_file: " + dir_ + "/missing.key\n";
  const std::string pidfile = dir_ + "/halyx.pid";
  const std::string oauthOn =
      "auth:\n  enabled: true\n  oauth:\n    enabled: true\n    issuer: https://issuer.example\n"
      "    audience: halyx\n    jwks_url: http://127.0.0.1:1/jwks\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;  // the config path is appended
    std::string listen;
    std::string extra;
    int status;
    std::string logged;
    bool exposedWarning;
    bool auditCreated;
  };
  // The columns show the order of the start: the configuration and the pidfile fail before the
  // audit file exists, TLS and the listener after it. The pidfile case uses the busy address too,
  // so its 74 shows that the pidfile comes before the listener.
  const std::vector<Case> cases = {
      {"missing config",
       {"serve", "--config", dir_ + "/nope.yaml"},
       "",
       "",
       78,
       "ERROR config load err=\"read config: open " + dir_ +
           "/nope.yaml: no such file or directory\"",
       false,
       false},
      {"bad flag",
       {"serve", "--bogus"},
       "",
       "",
       2,
       "flag provided but not defined: -bogus",
       false,
       false},
      {"address in use", {"serve", "--config"}, busyAddr, "", 70, "ERROR listen err=", false, true},
      {"tls files missing",
       {"serve", "--config"},
       exposedAddr,
       tlsMissing,
       78,
       "ERROR tls setup err=",
       true,
       true},
      // An unreachable key set does not stop the start (API keys still work): it goes on to the
      // listener, whose address is taken here.
      {"key set unreachable", {"serve", "--config"}, busyAddr, oauthOn, 70, "ERROR listen err=",
       false, true},
      {"pidfile exists",
       {"--pidfile", pidfile, "--config"},
       busyAddr,
       "",
       74,
       "ERROR pidfile write path=" + pidfile + " err=\"open " + pidfile + ": file exists\"",
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left by the case before would pass for one created by this start.
    std::filesystem::remove(audit_);
    // Empty, as while another start writes it (a stale one is replaced: logrotate_test.cpp).
    if (c.status == 74) std::ofstream{pidfile};
    std::vector<std::string> args = c.args;
    // An empty `listen` marks arguments that are complete as they stand; the others end in
    // `--config` and get the written path.
    if (!c.listen.empty()) args.push_back(writeConfig(c.listen, c.extra));
    start(args);
    const auto st = child_->Wait(30s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, c.status);
    const std::string log = child_->Stderr();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(
        log.find("WARN authentication is DISABLED on a non-loopback listener") != std::string::npos,
        c.exposedWarning)
        << log;
    EXPECT_EQ(std::filesystem::exists(audit_), c.auditCreated);
    // Only a socket that listens is announced.
    EXPECT_EQ(log.find("halyx listening"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace halyx
