// Spans of the running gateway as OTLP collectors receive them, and the trace context that runs
// from the client through the gateway to the upstream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serve_fixture.h"
#include "support/otlp_receiver.h"

namespace halyx::gatewaytest {
namespace {

using testsupport::OTLPReceiver;
using testsupport::OTLPValue;

// Starts the gateway as a child process with both exporters on, and posts bodies with headers of
// the test's choosing, so a test can set the trace context that the client sends.
class TelemetryTest : public ServeTest {
 protected:
  // Serves with both exporters on; `env` adds to the gateway's environment.
  void serveExporting(const std::string& customer, const std::string& op,
                      std::vector<std::string> env, const std::string& extra = "") {
    // The holder is a temporary, gone at the end of this statement, so only the port number is
    // kept. It must be set before the config is written, and post() builds its URL from it.
    port_ = PortHolder(false).port();
    const std::string cfg =
        writeConfig("127.0.0.1:" + std::to_string(port_),
                    "telemetry:\n"
                    "  customer:\n    enabled: true\n    endpoint: " + customer + "\n"
                    "    service_name: halyx-it\n"
                    "  operator:\n    enabled: true\n    endpoint: " + op + "\n" + extra);
    testsupport::ProcessOptions opts;
    opts.env = std::move(env);
    child_ = std::make_unique<ChildProcess>(halyxBinary(),
                                            std::vector<std::string>{"serve", "--config", cfg},
                                            opts);
    // A fatal assertion needs a function that returns void, and it ends only this helper; the
    // calling test goes on with its next statement.
    ASSERT_EQ(child_->StartError(), "");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Polls until /healthz answers 200. A child that has exited ends the loop too, so a failed
    // start is reported at once with its stderr and not after the full 30 s.
    while (std::chrono::steady_clock::now() < deadline && child_->Running()) {
      if (get("/healthz").status == 200) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "gateway did not come up; stderr:\n" << child_->Stderr();
  }

  // A request that gets no response comes back as status -1 with the error text as its body, so a
  // caller's check for 200 that prints the body also shows the transport error.
  Reply post(const std::string& body, const std::vector<std::pair<std::string, std::string>>& hdrs) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    for (const auto& [k, v] : hdrs) req.headers.Set(k, v);
    req.body = std::make_shared<const std::string>(body);
    auto res = net::DoSync(client_, std::move(req), 1 << 20);
    if (!res) return Reply{-1, res.error().message(), {}};
    return Reply{res->status, std::move(res->body), std::move(res->headers)};
  }
};

// Throws std::bad_variant_access if the value holds another type, so an attribute exported with
// the wrong type fails the test.
std::string str(const OTLPValue& v) { return std::get<std::string>(v); }

TEST_F(TelemetryTest, TraceRunsFromClientThroughGatewayToUpstream) {
  OTLPReceiver customer, op;
  // The batch span processor waits 20 ms between exports in place of its default 5 s, which gets
  // the spans to the collectors soon after the responses.
  serveExporting(customer.URL(), op.URL(), {"OTEL_BSP_SCHEDULE_DELAY=20"});
  const std::string clientTrace = "0af7651916cd43dd8448eb211c80319c";
  const std::string clientSpan = "b7ad6b7169203331";
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{}}})";
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

  // The traceparent fields are version, trace ID, parent span ID and flags; the final 01 marks the
  // trace as sampled.
  Reply r1 = post(call, {{"traceparent", "00-" + clientTrace + "-" + clientSpan + "-01"},
                         {"tracestate", "vendor=abc"},
                         {"Mcp-Session-Id", "s-1"}});
  ASSERT_EQ(r1.status, 200) << r1.body;
  Reply r2 = post(list, {{"traceparent", "00-garbage"}});  // malformed: a new trace starts
  ASSERT_EQ(r2.status, 200) << r2.body;
  // Export runs apart from the responses, so having both replies does not mean the spans have
  // arrived. Wait for them before reading Spans().
  ASSERT_TRUE(customer.WaitSpans(2, 15s)) << child_->Stderr();
  ASSERT_TRUE(op.WaitSpans(2, 15s));

  auto spans = customer.Spans();
  // The indexing below needs exactly two spans. The second request is sent only after the first
  // was answered, so the tools/call span is expected at index 0.
  ASSERT_EQ(spans.size(), 2u);
  const auto& s1 = spans[0];
  const auto& s2 = spans[1];
  auto ups = upstream_.Requests();
  ASSERT_EQ(ups.size(), 2u);

  // The request span is the client's span's child, and the upstream hears of the request span.
  EXPECT_EQ(s1.name, "mcp.tools.call");
  EXPECT_EQ(s1.scope, "halyx");
  EXPECT_EQ(s1.traceID, clientTrace);
  EXPECT_EQ(s1.parentSpanID, clientSpan);
  EXPECT_EQ(s1.traceState, "vendor=abc");
  // 2 is SERVER in OTLP's SpanKind enumeration.
  EXPECT_EQ(s1.kind, 2);
  EXPECT_EQ(s1.statusCode, 0);  // never set
  // The trace ID stays the client's, but the parent ID is now the gateway span's own, so whatever
  // the upstream records hangs below the gateway and not beside it.
  EXPECT_EQ(ups[0].Header("traceparent"), "00-" + clientTrace + "-" + s1.spanID + "-01");
  EXPECT_EQ(ups[0].Header("tracestate"), "vendor=abc");
  // The map is compared whole, so an extra attribute fails as surely as a missing one. The values
  // spell out std::string and int64_t because variants are equal only when they hold the same
  // alternative.
  const std::map<std::string, OTLPValue> want1 = {
      {"mcp.method", std::string("tools/call")},
      {"mcp.tool.name", std::string("echo")},
      {"mcp.principal", std::string("ip:127.0.0.1")},
      {"mcp.transport", std::string("http+sse")},
      {"mcp.payload.bytes_in", static_cast<int64_t>(call.size())},
      {"mcp.session.id", std::string("s-1")},
      {"mcp.policy.decision", std::string("allow")},
      {"mcp.payload.bytes_out", static_cast<int64_t>(r1.body.size())},
  };
  EXPECT_EQ(s1.attributes, want1);

  EXPECT_EQ(s2.name, "mcp.tools.list");
  // A traceparent that cannot be parsed counts as none: the span gets a fresh trace ID and, as a
  // root, an empty parent.
  EXPECT_NE(s2.traceID, clientTrace);
  EXPECT_EQ(s2.parentSpanID, "");
  EXPECT_EQ(ups[1].Header("traceparent"), "00-" + s2.traceID + "-" + s2.spanID + "-01");
  EXPECT_FALSE(ups[1].HasHeader("tracestate"));
  // No Mcp-Session-Id was sent, so mcp.session.id is absent altogether, whereas mcp.tool.name is
  // present but empty for a method that names no tool.
  const std::map<std::string, OTLPValue> want2 = {
      {"mcp.method", std::string("tools/list")},
      {"mcp.tool.name", std::string("")},
      {"mcp.principal", std::string("ip:127.0.0.1")},
      {"mcp.transport", std::string("http+sse")},
      {"mcp.payload.bytes_in", static_cast<int64_t>(list.size())},
      {"mcp.policy.decision", std::string("allow")},
      {"mcp.payload.bytes_out", static_cast<int64_t>(r2.body.size())},
  };
  EXPECT_EQ(s2.attributes, want2);

  // at() throws when the key is missing. The process ID differs from run to run, so only its
  // presence is checked.
  for (const auto& s : spans) {
    EXPECT_EQ(str(s.resource.at("service.name")), "halyx-it");
    EXPECT_EQ(s.resourceSchemaURL, "https://opentelemetry.io/schemas/1.26.0");
    EXPECT_TRUE(s.resource.contains("telemetry.sdk.name"));
    EXPECT_TRUE(s.resource.contains("process.pid"));
  }
  // The operator's collector receives the very same spans.
  auto opSpans = op.Spans();
  ASSERT_EQ(opSpans.size(), 2u);
  EXPECT_EQ(opSpans[0].spanID, s1.spanID);
  EXPECT_EQ(opSpans[1].spanID, s2.spanID);
  EXPECT_EQ(stop(), 0);
}

// An exporter whose endpoint names no host stops the start with status 70, before the audit
// log exists; a disabled one is never looked at.
TEST_F(TelemetryTest, UnusableEndpointStopsTheStart) {
  const std::string cfg = writeConfig(
      "127.0.0.1:" + std::to_string(PortHolder(false).port()),
      "telemetry:\n  customer:\n    enabled: true\n    endpoint: 127.0.0.1:4318\n"
      "  operator:\n    enabled: false\n    endpoint: \"::nonsense\"\n");
  auto res = testsupport::RunProcess(halyxBinary(), {"serve", "--config", cfg});
  EXPECT_EQ(res.status, 70) << res.err;
  EXPECT_NE(res.err.find("ERROR telemetry setup err=\"customer exporter: endpoint "
                         "\\\"127.0.0.1:4318\\\" has no host\""),
            std::string::npos)
      << res.err;
  EXPECT_FALSE(std::filesystem::exists(audit_));
}

// Without an exporter nothing records, and the client's trace context reaches the upstream as it
// was sent, so the trace stays whole.
TEST_F(TelemetryTest, WithoutExportersTheClientsContextPassesThrough) {
  startServing();
  const std::string tp = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  Reply r = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                 {{"traceparent", tp}, {"tracestate", "a=1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  r = post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", {});
  ASSERT_EQ(r.status, 200) << r.body;
  auto ups = upstream_.Requests();
  ASSERT_EQ(ups.size(), 2u);
  // The whole header must match, span ID included; with exporters on, the gateway would put its
  // own span ID there.
  EXPECT_EQ(ups[0].Header("traceparent"), tp);
  EXPECT_EQ(ups[0].Header("tracestate"), "a=1");
  // The second request carried no context, and the gateway must not invent one for the upstream.
  EXPECT_FALSE(ups[1].HasHeader("traceparent"));
  EXPECT_EQ(stop(), 0);
}

// Collectors that hang or refuse never touch requests; the stop keeps to the grace period and
// says how many spans were lost.
TEST_F(TelemetryTest, FailingCollectorsLeaveRequestsAlone) {
  OTLPReceiver hanging, refusing;
  hanging.SetMode(OTLPReceiver::Mode::kNeverAnswer);
  refusing.SetMode(OTLPReceiver::Mode::kUnavailable);
  // The queue holds 32 spans and a batch takes 8, so the 150 requests below, at a span each,
  // produce far more than can wait for a collector that never answers. That forces the drops
  // looked for at the end.
  serveExporting(hanging.URL(), refusing.URL(),
                 {"OTEL_BSP_SCHEDULE_DELAY=10", "OTEL_BSP_MAX_QUEUE_SIZE=32",
                  "OTEL_BSP_MAX_EXPORT_BATCH_SIZE=8"},
                 "shutdown:\n  grace: 1s\n");
  constexpr int kRequests = 150;
  for (int i = 0; i < kRequests; ++i) {
    Reply r = postEcho();
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Checked before the stop, so the final flush cannot account for these requests: both exporters
  // were already trying while the gateway served.
  EXPECT_GE(refusing.RequestCount(), 1u);
  EXPECT_GE(hanging.RequestCount(), 1u);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(stop(), 0);
  // Server grace plus the exporters' grace, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  EXPECT_TRUE(child_->WaitForStderr("spans dropped", 1s)) << child_->Stderr();
  EXPECT_TRUE(child_->WaitForStderr("span export", 1s));
}

}  // namespace
}  // namespace halyx::gatewaytest

namespace halyx::gatewaytest {
namespace {

using testsupport::OTLPReceiver;

// Runs the trace probe command to its end as a process of its own; no gateway is started here.
class TraceProbeTest : public ServeTest {
 protected:
  // An empty URL leaves that exporter's section out, so two empty strings give a config with no
  // exporter enabled.
  std::string probeConfig(const std::string& customer, const std::string& op) {
    std::string t = "telemetry:\n";
    if (!customer.empty()) t += "  customer:\n    enabled: true\n    endpoint: " + customer + "\n";
    if (!op.empty()) t += "  operator:\n    enabled: true\n    endpoint: " + op + "\n";
    const std::string written =
        writeConfig("127.0.0.1:" + std::to_string(PortHolder(false).port()), t);
    // Each case keeps a file of its own.
    const std::string path = dir_ + "/probe" + std::to_string(++configs_) + ".yaml";
    // A test may build several configs before it runs the first, as the case table below does.
    // Renaming each to probe1.yaml, probe2.yaml and so on keeps a later one from replacing it.
    std::filesystem::rename(written, path);
    return path;
  }
  // Incremented before use, so the first file is probe1.yaml; each test gets a new fixture and
  // counts from 0 again.
  int configs_ = 0;
};

TEST_F(TraceProbeTest, OneRootSpanReachesOnlyTheEnabledCollector) {
  OTLPReceiver op, unused;
  auto res = testsupport::RunProcess(halyxBinary(),
                                     {"trace", "probe", "--config", probeConfig("", op.URL())});
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.out, "ok: emitted span halyx.cli.trace_probe and flushed exporter(s)\n");
  // No wait is needed: the command flushes before it exits, and RunProcess has already returned
  // its exit status.
  const auto spans = op.Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "halyx.cli.trace_probe");
  EXPECT_EQ(spans[0].scope, "halyx-cli");
  EXPECT_EQ(spans[0].parentSpanID, "");
  // The value is the string "true", not a boolean; a boolean would make std::get throw.
  EXPECT_EQ(std::get<std::string>(spans[0].attributes.at("halyx.probe")), "true");
  EXPECT_FALSE(std::get<std::string>(spans[0].attributes.at("halyx.version")).empty());
  EXPECT_EQ(unused.RequestCount(), 0u);
}

TEST_F(TraceProbeTest, FailuresAndTheirStatuses) {
  OTLPReceiver hanging;
  hanging.SetMode(OTLPReceiver::Mode::kNeverAnswer);
  // Each case gives the arguments after "trace probe", the exit status and the expected error
  // text. A flush that times out, a config without exporters and a missing file all give 1; an
  // unknown flag gives 64, the sysexits code for a usage error.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a line (or its start) of standard error
  } cases[] = {
      {{"--timeout", "300ms", "--config", probeConfig(hanging.URL(), "")},
       1,
       "halyx trace probe: shutdown/flush returned: "},
      {{"--config", probeConfig("", "")},
       1,
       "halyx trace probe: no OTLP exporter is enabled in config (telemetry.customer or "
       "telemetry.operator)\n"},
      {{"--config", dir_ + "/missing.yaml"}, 1, "halyx trace probe: "},
      {{"--bogus"}, 64, "halyx trace probe: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"trace", "probe"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto t0 = std::chrono::steady_clock::now();
    auto res = testsupport::RunProcess(halyxBinary(), args);
    EXPECT_EQ(res.status, c.status) << c.args[0] << ": " << res.err;
    // The text must begin a line: either the first of stderr or one after a line feed. Other
    // output may come before it, but a match in the middle of a line does not count.
    EXPECT_TRUE(res.err.starts_with(c.err) || res.err.find("\n" + c.err) != std::string::npos)
        << res.err;
    // Standard output is kept for the success message, so a failing probe must leave it empty.
    EXPECT_EQ(res.out, "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // the deadline holds
  }
}

}  // namespace
}  // namespace halyx::gatewaytest
