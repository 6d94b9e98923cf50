// The gateway with a webhook audit sink: every line of the local audit file reaches the receiver
// in order, through an outage, a reload and the shutdown's final flush.
// libstdc++ 12's <regex> trips a false -Wmaybe-uninitialized at -O1 with the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <signal.h>

#include <regex>

#include "serve_fixture.h"
#include "support/webhook_receiver.h"

namespace halyx::gatewaytest {
namespace {

using testsupport::WebhookReceiver;

std::string webhookSink(const WebhookReceiver& r, const std::string& extra = "") {
  return "  sinks:\n"
         "    - type: webhook\n"
         "      url: " + r.URL() + "\n"
         "      allow_insecure: true\n"
         "      retry:\n"
         "        max_attempts: 2\n"
         "        initial_interval: 10ms\n" + extra;
}

class SinkServeTest : public ServeTest {
 protected:
  // The local file's lines, each with its line feed, as the sink ships them.
  std::vector<std::string> fileLines() {
    auto lines = auditLines();
    for (auto& l : lines) l += '\n';
    return lines;
  }
  void requests(int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(postEcho().status, 200);
  }
  uint64_t readyDropped() {
    auto r = get("/readyz");
    std::smatch m;
    static const std::regex re("\"audit_sink_dropped_records\":(\\d+)");
    return std::regex_search(r.body, m, re) ? std::stoull(m[1].str()) : 0;
  }
};

TEST_F(SinkServeTest, EveryLineArrivesInOrderThroughAnOutage) {
  WebhookReceiver receiver;
  startServing(webhookSink(receiver, "      flush_interval: 50ms\n"));
  requests(5);
  ASSERT_TRUE(receiver.WaitLines(fileLines().size(), 10s));
  EXPECT_EQ(receiver.Lines(), fileLines());

  // Down (failing, then hanging): lines wait in the buffer; back: delivered once, in order.
  receiver.SetMode(WebhookReceiver::Mode::kStatus, 503);
  requests(3);
  std::this_thread::sleep_for(200ms);
  receiver.SetMode(WebhookReceiver::Mode::kDrop);
  requests(3);
  std::this_thread::sleep_for(200ms);
  receiver.SetMode(WebhookReceiver::Mode::kAccept);
  requests(2);
  ASSERT_TRUE(receiver.WaitLines(fileLines().size(), 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(receiver.Lines(), fileLines());
  EXPECT_EQ(readyDropped(), 0u);
  EXPECT_EQ(stop(), 0);
}

TEST_F(SinkServeTest, ShutdownFlushesWhatIsBuffered) {
  WebhookReceiver receiver;
  startServing(webhookSink(receiver, "      flush_interval: 1h\n"));
  requests(4);
  EXPECT_EQ(receiver.Lines().size(), 0u);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(receiver.Lines(), fileLines());
}

TEST_F(SinkServeTest, ShutdownIsNotHeldByAHangingEndpoint) {
  WebhookReceiver receiver;
  receiver.SetMode(WebhookReceiver::Mode::kHang);
  startServing(webhookSink(receiver, "      flush_interval: 1h\n") + "shutdown:\n  grace: 1s\n");
  requests(2);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(SinkServeTest, DropsAreReportedAndSurviveAReload) {
  WebhookReceiver first;
  WebhookReceiver second;
  const std::string tail = "      flush_interval: 1h\n      flush_batch_lines: 2\n";
  startServing(webhookSink(first, tail));
  EXPECT_EQ(get("/readyz").body, "{\"status\":\"ok\"}\n");
  requests(4);
  const auto lines = fileLines();
  ASSERT_GT(lines.size(), 2u);
  EXPECT_EQ(readyDropped(), lines.size() - 2);

  // A new URL: a new manager; the old one delivers what it holds before it closes, and its drops
  // still count.
  writeConfig("127.0.0.1:" + std::to_string(port_), webhookSink(second, tail));
  ASSERT_TRUE(child_->Signal(SIGHUP));
  ASSERT_TRUE(child_->WaitForStderr("config reloaded", 10s)) << child_->Stderr();
  // The old manager's last flush follows the reload's log line.
  ASSERT_TRUE(first.WaitLines(2, 10s));
  EXPECT_EQ(first.Lines(), std::vector<std::string>(lines.begin(), lines.begin() + 2));
  EXPECT_EQ(readyDropped(), lines.size() - 2);
  requests(1);
  EXPECT_EQ(stop(), 0);
  const auto after = fileLines();
  EXPECT_EQ(second.Lines(), std::vector<std::string>(after.begin() + static_cast<long>(lines.size()),
                                                     after.begin() + static_cast<long>(std::min(after.size(), lines.size() + 2))));
}

TEST_F(SinkServeTest, SinkThatCannotBeBuiltEndsStartUp) {
  const std::string path = writeConfig(
      "127.0.0.1:" + std::to_string(PortHolder(false).port()),
      "  sinks:\n    - type: s3\n      bucket: b\n      region: us-east-1\n");
  testsupport::ProcessOptions opts;
  opts.env = {"AWS_EC2_METADATA_DISABLED=true", "AWS_SHARED_CREDENTIALS_FILE=/nonexistent",
              "AWS_CONFIG_FILE=/nonexistent"};
  opts.unset_env = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_PROFILE",
                    "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI"};
  auto res = testsupport::RunProcess(halyxBinary(), {"serve", "--config", path}, opts);
  EXPECT_EQ(res.status, 73) << res.err;
  EXPECT_NE(res.err.find("audit sinks setup"), std::string::npos) << res.err;
  EXPECT_NE(res.err.find("no AWS credentials found"), std::string::npos) << res.err;
}

}  // namespace
}  // namespace halyx::gatewaytest
