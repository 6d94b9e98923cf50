// The gateway with remote audit sinks: every line of the local audit file reaches each sink in
// order, through an outage, a reload and the shutdown's final flush.
// libstdc++ 12's <regex> trips a false -Wmaybe-uninitialized at -O1 with the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "serve_fixture.h"
#include "support/gcs_fake.h"
#include "support/gzip.h"
#include "support/kafka_mock.h"
#include "support/s3rver.h"
#include "support/webhook_receiver.h"

namespace halyx::gatewaytest {
namespace {

using testsupport::WebhookReceiver;

std::string sourceDir() {
  const char* v = std::getenv("HALYX_SOURCE_DIR");
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(HALYX_DEFAULT_SOURCE_DIR);
}

std::string withoutLineEnd(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The lines of the objects a flush each wrote (gzip), put back in the order of the file: every
// object is one run of consecutive lines, so sorting the runs by where their first line stands
// in the file and joining them must give the file again, with nothing missing. Delivery is at
// least once: an upload that timed out on our side may still have been stored, and its lines
// go again in a later object; such repeats are skipped.
std::vector<std::string> joinObjects(const std::vector<std::string>& gzipped,
                                     const std::vector<std::string>& file) {
  std::map<std::string, size_t> position;
  for (size_t i = 0; i < file.size(); ++i) position.emplace(file[i], i);
  std::vector<std::pair<size_t, std::vector<std::string>>> runs;
  for (const auto& gz : gzipped) {
    std::vector<std::string> lines;
    std::istringstream in(testsupport::Gunzip(gz));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (lines.empty()) continue;
    auto at = position.find(lines.front());
    runs.emplace_back(at == position.end() ? file.size() : at->second, std::move(lines));
  }
  std::sort(runs.begin(), runs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [pos, lines] : runs) {
    for (auto& l : lines) {
      auto at = position.find(l);
      if (at != position.end() && at->second < out.size() && file[at->second] == l) continue;
      out.push_back(l);
    }
  }
  return out;
}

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

// All four kinds at once, against real peers (librdkafka's mock cluster, s3rver, the GCS stand-in
// with a service account, the webhook receiver), under concurrent load: each receives every line
// of the local file, in order, once; the last ones through the shutdown's final flush.
TEST_F(SinkServeTest, FourSinksEachReceiveEveryLineOfTheFile) {
  WebhookReceiver webhook;
  testsupport::KafkaMockCluster kafka(1);
  kafka.CreateTopic("audit", 1);
  testsupport::S3rver s3(sourceDir(), "audit-archive");
  ASSERT_EQ(s3.Error(), "");
  testsupport::ServiceAccountKey account;
  testsupport::GCSFake gcs(account.publicPEM, account.email);
  const std::string keyFile = account.KeyFile(gcs.TokenURL());

  childOptions_.env = {"AWS_ENDPOINT_URL_S3=" + s3.Endpoint(),
                       std::string("AWS_ACCESS_KEY_ID=") + testsupport::S3rver::kAccessKey,
                       std::string("AWS_SECRET_ACCESS_KEY=") + testsupport::S3rver::kAccessKey,
                       "GOOGLE_APPLICATION_CREDENTIALS=" + keyFile,
                       "STORAGE_EMULATOR_HOST=" + gcs.URL()};
  childOptions_.unset_env = {"AWS_PROFILE", "AWS_SESSION_TOKEN"};
  const std::string every = "      flush_interval: 100ms\n";
  startServing(webhookSink(webhook, every) +
               "    - type: kafka\n      brokers: [\"" + kafka.bootstraps() +
               "\"]\n      topic: audit\n      flush_interval: 1s\n" +
               "    - type: s3\n      bucket: audit-archive\n      region: us-east-1\n"
               "      prefix: gw\n      compress: true\n      object_lock: true\n"
               "      flush_interval: 500ms\n"
               "    - type: gcs\n      bucket: audit-archive\n      prefix: gw\n"
               "      compress: true\n      flush_interval: 500ms\n");

  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> load;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    load.emplace_back([&] {
      net::HttpClient client;
      for (int i = 0; i < kEach; ++i) {
        net::HttpRequest req;
        req.method = "POST";
        req.url = "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
        req.headers.Set("Content-Type", "application/json");
        req.headers.Set("Accept", "application/json, text/event-stream");
        req.body = std::make_shared<const std::string>(
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{}}})");
        auto res = net::DoSync(client, std::move(req), 1 << 20);
        if (!res || res->status != 200) failed.fetch_add(1);
      }
    });
  }
  for (auto& th : load) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(stop(), 0) << child_->Stderr();

  const auto file = auditLines();
  ASSERT_EQ(file.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<std::string> hooked;
  for (const auto& l : webhook.Lines()) hooked.push_back(withoutLineEnd(l));
  EXPECT_EQ(hooked, file) << "webhook";

  std::vector<std::string> produced;
  for (const auto& r : testsupport::ConsumeAll(kafka.bootstraps(), "audit", 1, file.size())) {
    produced.push_back(withoutLineEnd(r.value));
  }
  EXPECT_EQ(produced, file) << "kafka";

  std::vector<std::string> archived;
  for (const auto& [key, body] : s3.Objects("gw/")) archived.push_back(body);
  EXPECT_GE(archived.size(), 1u);
  EXPECT_EQ(joinObjects(archived, file), file) << "s3";

  std::vector<std::string> stored;
  for (const auto& o : gcs.Objects()) stored.push_back(o.body);
  EXPECT_EQ(gcs.Refusals(), std::vector<std::string>{});
  EXPECT_EQ(joinObjects(stored, file), file) << "gcs";
  std::remove(keyFile.c_str());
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
