#include "audit/sinks/webhook.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "audit/sinks_testing.h"
#include "support/log_capture.h"
#include "support/webhook_receiver.h"

namespace halyx::sinks {
namespace {

using namespace std::chrono_literals;
using testing::IOThread;
using testsupport::WebhookReceiver;
using Clock = std::chrono::steady_clock;

std::string line(int i) { return "{\"n\":" + std::to_string(i) + "}\n"; }

std::vector<std::string> lines(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(line(i));
  return out;
}

struct WebhookTest : ::testing::Test {
  std::shared_ptr<Sink> Make(WebhookConfig cfg) {
    if (cfg.URL.empty()) cfg.URL = receiver.URL();
    if (cfg.Retry.InitialInterval.count() == 0) cfg.Retry.InitialInterval = 5ms;
    auto s = NewWebhookSink(std::move(cfg), Deps{});
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return *s;
  }
  base::Status Flush(Sink& s, std::chrono::milliseconds within = 5s) {
    return io.Run(s.Flush(Clock::now() + within));
  }
  static uint64_t Dropped(Sink& s) { return dynamic_cast<DropReporter&>(s).DroppedRecords(); }

  WebhookReceiver receiver;
  IOThread io;
};

TEST_F(WebhookTest, DeliversTheBatchAsNDJSON) {
  auto s = Make({});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->Push(line(i)));
  ASSERT_TRUE(Flush(*s));
  auto got = receiver.Accepted();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/audit");
  EXPECT_EQ(got[0].body, line(0) + line(1) + line(2));
  EXPECT_EQ(got[0].Header("Content-Type"), "application/x-ndjson");
  // Nothing buffered: no request.
  ASSERT_TRUE(Flush(*s));
  EXPECT_EQ(receiver.RequestCount(), 1u);
}

TEST_F(WebhookTest, HeadersAreCanonicalAndReplaceTheDefault) {
  WebhookConfig cfg;
  cfg.Method = "PUT";
  cfg.Headers = {{"x-audit-token", "t0k"}, {"content-type", "application/json"}};
  auto s = Make(cfg);
  ASSERT_TRUE(s->Push(line(1)));
  ASSERT_TRUE(Flush(*s));
  auto got = receiver.Accepted();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  bool canonical = false;
  for (const auto& [name, value] : got[0].headers) canonical |= name == "X-Audit-Token" && value == "t0k";
  EXPECT_TRUE(canonical);
}

TEST_F(WebhookTest, DefaultCapacityKeepsAThousandLines) {
  auto s = Make({});
  for (int i = 0; i < 1001; ++i) (void)s->Push(line(i));
  ASSERT_TRUE(Flush(*s));
  EXPECT_EQ(receiver.Lines().size(), 1000u);
  EXPECT_EQ(Dropped(*s), 1u);
}

TEST(WebhookRetryTest, Waits) {
  struct Case {
    WebhookRetry retry;
    std::vector<std::chrono::nanoseconds> want;
  };
  const std::vector<Case> cases = {
      {{}, {1s, 2s}},
      {{3, "exponential", 10s, 15s}, {10s, 15s}},
      {{4, "linear", 2s, 0s}, {2s, 2s, 2s}},
      {{5, "", 1s, 3s}, {1s, 2s, 3s, 3s}},
      {{1, "", 1s, 0s}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(RetryWaits(c.retry), c.want);
}

TEST(WebhookHeaderTest, CanonicalNames) {
  EXPECT_EQ(CanonicalHeaderName("x-audit-token"), "X-Audit-Token");
  EXPECT_EQ(CanonicalHeaderName("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderName("authorization"), "Authorization");
}

// Failures that keep every line buffered for the next flush: an outage, an authorisation
// failure, an endpoint that never answers, one that closes mid-request.
TEST_F(WebhookTest, FailuresKeepTheLinesForTheNextFlush) {
  struct Case {
    std::string name;
    WebhookReceiver::Mode mode;
    int status;
    std::string want;
    size_t attempts;
  };
  const std::vector<Case> cases = {
      {"500", WebhookReceiver::Mode::kStatus, 500, "webhook 500 Internal Server Error", 3},
      {"401", WebhookReceiver::Mode::kStatus, 401, "webhook 401 Unauthorized", 3},
      {"hang", WebhookReceiver::Mode::kHang, 0, "context deadline exceeded", 1},
      {"drop", WebhookReceiver::Mode::kDrop, 0, "http client: request failed", 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebhookReceiver r;
    WebhookConfig cfg;
    cfg.URL = r.URL();
    auto s = Make(cfg);
    r.SetMode(c.mode, c.status);
    ASSERT_TRUE(s->Push(line(n)));
    ASSERT_TRUE(s->Push(line(n + 1)));
    auto st = Flush(*s, 400ms);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
    EXPECT_EQ(r.RequestCount(), c.attempts);
    r.SetMode(WebhookReceiver::Mode::kAccept);
    ASSERT_TRUE(s->Push(line(n + 2)));
    ASSERT_TRUE(Flush(*s));
    EXPECT_EQ(r.Lines(), lines(n, n + 3));
    EXPECT_EQ(Dropped(*s), 0u);
    n += 3;
  }
}

TEST_F(WebhookTest, DeadlineDuringABackoffWaitEndsTheFlushAtOnce) {
  WebhookConfig cfg;
  cfg.Retry.InitialInterval = 10s;
  auto s = Make(cfg);
  receiver.SetMode(WebhookReceiver::Mode::kStatus, 503);
  ASSERT_TRUE(s->Push(line(1)));
  const auto start = Clock::now();
  auto st = Flush(*s, 300ms);
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrDeadlineExceeded)) << st.error().message();
  EXPECT_EQ(receiver.RequestCount(), 1u);
}

TEST_F(WebhookTest, BatchRefusedAsTooLargeIsSplit) {
  auto s = Make({});
  receiver.SetMaxBody(3 * line(10).size());
  for (int i = 10; i < 30; ++i) ASSERT_TRUE(s->Push(line(i)));
  ASSERT_TRUE(Flush(*s));
  EXPECT_EQ(receiver.Lines(), lines(10, 30));
  EXPECT_EQ(Dropped(*s), 0u);
}

TEST_F(WebhookTest, OneRefusedRecordIsDroppedCountedAndLoggedTheRestFlows) {
  testsupport::LogCapture logs;
  for (int status : {400, 413, 422}) {
    SCOPED_TRACE(status);
    WebhookReceiver r;
    WebhookConfig cfg;
    cfg.URL = r.URL();
    auto s = Make(cfg);
    r.RefuseContaining("poison", status);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s->Push(line(i)));
    ASSERT_TRUE(s->Push("{\"poison\":true}\n"));
    for (int i = 5; i < 9; ++i) ASSERT_TRUE(s->Push(line(i)));
    ASSERT_TRUE(Flush(*s));
    EXPECT_EQ(r.Lines(), lines(0, 9));
    EXPECT_EQ(Dropped(*s), 1u);
    // Nothing left behind.
    ASSERT_TRUE(Flush(*s));
    EXPECT_EQ(r.Lines().size(), 9u);
  }
  EXPECT_EQ(logs.Count("webhook audit sink: endpoint refused a record; dropped"), 3);
}

TEST_F(WebhookTest, SkipVerifyWarnsOnceWithoutThePassword) {
  testsupport::LogCapture logs;
  WebhookConfig cfg;
  cfg.URL = "https://auditor:s3cret@127.0.0.1:1/audit";
  cfg.TLSSkipVerify = true;
  auto s = Make(cfg);
  EXPECT_EQ(logs.Count("TLS certificate verification is DISABLED (skip_verify)"), 1);
  EXPECT_EQ(logs.All().find("s3cret"), std::string::npos) << logs.All();
}

TEST_F(WebhookTest, TLSFileErrors) {
  const std::string empty = ::testing::TempDir() + "/empty.pem";
  std::ofstream(empty) << "not a certificate\n";
  struct Case {
    WebhookConfig cfg;
    std::string want;
  };
  WebhookConfig missingCA;
  missingCA.CAFile = "/nonexistent/ca.pem";
  WebhookConfig noCerts;
  noCerts.CAFile = empty;
  WebhookConfig badPair;
  badPair.CertFile = empty;
  badPair.KeyFile = empty;
  const std::vector<Case> cases = {
      {missingCA, "ca_file: "},
      {noCerts, "ca_file must contain at least one PEM certificate"},
      {badPair, "client key pair: "},
  };
  for (auto c : cases) {
    c.cfg.URL = receiver.URL();
    auto s = NewWebhookSink(c.cfg, Deps{});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message().rfind(c.want, 0), 0u) << s.error().message();
  }
  std::remove(empty.c_str());
}

}  // namespace
}  // namespace halyx::sinks
