/*
 * Follows trace export from configuration to delivery: endpoints become collector URLs,
 * environment variables become exporter and batch settings, and ended spans pass through a bounded
 * queue to loopback receivers. Variables a test sets come from a map behind a getenv hook, not
 * from the process environment. In the export tests the sending runs on a pool thread while the
 * test thread makes spans, so totals are checked only after waiting for them or after Shutdown.
 * The provider is shut down before the pool stops, since flushing needs that thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "net/http_server.h"
#include "support/eventually.h"
#include "support/otlp_receiver.h"
#include "net/http_client.h"
#include "telemetry/setup.h"

namespace halyx::telemetry {
namespace {

using namespace std::chrono_literals;
using testsupport::OTLPReceiver;

using EnvMap = std::map<std::string, std::string>;

SetupOptions withEnv(EnvMap env) {
  SetupOptions o;
  // The lambda owns the map, so the options stay usable after withEnv returns. A name missing from
  // the map gives nullopt, which is distinct from a variable set to an empty string.
  o.getenv = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return o;
}

// An empty service leaves the name to the environment or the default, as the resource test below
// checks.
config::ExporterConfig section(std::string endpoint, std::string service = "") {
  config::ExporterConfig e;
  e.Enabled = true;
  e.Endpoint = std::move(endpoint);
  e.ServiceName = std::move(service);
  return e;
}

// std::get throws when the attribute holds another type, so a wrongly typed value fails the test
// instead of comparing as unequal text.
std::string str(const testsupport::OTLPValue& v) { return std::get<std::string>(v); }

// An endpoint with no path, or just "/", gets /v1/traces, while any other path is kept as written.
// User info, query and fragment are dropped, and the scheme comes out as http or https.
TEST(ExporterURLTest, SchemeHostPortAndPath) {
  struct Case {
    std::string endpoint, url, err;
  } cases[] = {
      {"http://127.0.0.1:4318", "http://127.0.0.1:4318/v1/traces", ""},
      {"http://collector/", "http://collector/v1/traces", ""},
      {"https://192.0.2.1:4318/custom/path", "https://192.0.2.1:4318/custom/path", ""},
      {"HTTP://h:1", "http://h:1/v1/traces", ""},
      {"grpc://h:4317", "https://h:4317/v1/traces", ""},  // any scheme but http is TLS
      {"http://user:pw@h:1/p?q=1#f", "http://h:1/p", ""},
      {"http://[::1]:4318", "http://[::1]:4318/v1/traces", ""},
      {"127.0.0.1:4318", "", "endpoint \"127.0.0.1:4318\" has no host"},
      {"localhost:4318", "", "endpoint \"localhost:4318\" has no host"},
      {"http://", "", "endpoint \"http://\" has no host"},
      {"http://a b:1", "", "parse endpoint \"http://a b:1\": "},
  };
  // An empty err marks a case that must succeed. Errors are compared by prefix, so the detail
  // after "parse endpoint ...: " may vary.
  for (const auto& c : cases) {
    auto u = ExporterURL(c.endpoint);
    if (c.err.empty()) {
      ASSERT_TRUE(u.has_value()) << c.endpoint << ": " << u.error().message();
      EXPECT_EQ(*u, c.url) << c.endpoint;
    } else {
      ASSERT_FALSE(u.has_value()) << c.endpoint;
      EXPECT_TRUE(u.error().message().starts_with(c.err)) << u.error().message();
    }
  }
}

TEST(SetupTest, EndpointErrorsNameTheExporterAndDisabledOnesAreNotRead) {
  // The pool is never started here, so these checks cover only what Setup decides before it
  // returns.
  net::IOContextPool pool(1);
  config::TelemetryConfig cfg;
  cfg.Customer = section("127.0.0.1:4318");
  auto p = telemetry::Setup(pool.Get(0), cfg);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "customer exporter: endpoint \"127.0.0.1:4318\" has no host");

  // The customer section is made valid first, so the next error can only come from the operator's
  // endpoint.
  cfg.Customer = section("http://127.0.0.1:4318");
  cfg.Operator = section("::bad");
  p = telemetry::Setup(pool.Get(0), cfg);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("operator exporter: ")) << p.error().message();

  cfg.Operator.Enabled = false;  // a malformed endpoint of a disabled exporter is harmless
  cfg.Customer.Enabled = false;
  p = telemetry::Setup(pool.Get(0), cfg);
  ASSERT_TRUE(p);
  // No exporter: spans go nowhere and do not record.
  EXPECT_FALSE((*p)->GetTracer("halyx")->Start("x")->IsRecording());
}

TEST(SetupTest, ReadsTheStandardExporterVariables) {
  // Both header variables, and both time-out variables, are set at once to show which of each pair
  // counts.
  auto env = ReadExporterEnv(withEnv({
      {"OTEL_EXPORTER_OTLP_HEADERS", "api-key=general,x-b=2"},
      {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "Authorization=Bearer%20s3cret, x-tenant = t1 ,bad,=x,"
                                            "x-evil=a%0D%0Ab"},
      {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"},
      {"OTEL_EXPORTER_OTLP_TIMEOUT", "1500"},
      {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "nonsense"},
      {"OTEL_BSP_SCHEDULE_DELAY", "25"},
      {"OTEL_BSP_MAX_QUEUE_SIZE", "64"},
  }));
  // The traces-specific headers replace the general ones; a value that would split the request
  // is refused.
  EXPECT_EQ(env.headers.Get("Authorization"), "Bearer s3cret");
  EXPECT_EQ(env.headers.Get("x-tenant"), "t1");
  EXPECT_FALSE(env.headers.Has("api-key"));
  EXPECT_FALSE(env.headers.Has("x-evil"));
  // Five entries were given. "bad" has no '=', "=x" has no name, and x-evil decodes to a value
  // with CR and LF, which leaves Authorization and x-tenant.
  EXPECT_EQ(env.headers.Fields().size(), 2u);
  EXPECT_TRUE(env.gzip);
  // The general variable's 1500 is not used as a fallback either: once the traces-specific value
  // is unusable, the 10 second default applies.
  EXPECT_EQ(env.timeout, 10000ms);  // an invalid value is ignored
  EXPECT_EQ(env.batch.scheduleDelay, 25ms);
  EXPECT_EQ(env.batch.maxQueueSize, 64u);
  // Neither this size nor the export time-out below is set in the map, so both are defaults.
  // Reading does not cut the batch size down to the queue size of 64.
  EXPECT_EQ(env.batch.maxExportBatchSize, 512u);
  EXPECT_EQ(env.batch.exportTimeout, 30000ms);

  auto defaults = ReadExporterEnv(withEnv({{"OTEL_EXPORTER_OTLP_TIMEOUT", "1500"}}));
  EXPECT_FALSE(defaults.gzip);
  EXPECT_TRUE(defaults.headers.Empty());
  EXPECT_EQ(defaults.timeout, 1500ms);
}

TEST(SetupTest, ResourceNamesTheServiceOverTheEnvironment) {
  config::TelemetryConfig cfg;
  cfg.Customer.ServiceName = "gw";
  cfg.Operator.ServiceName = "ignored";
  auto attrs = [](const Resource& r) {
    std::map<std::string, AttrValue> m(r.attributes.begin(), r.attributes.end());
    return m;
  };
  // Four names compete here: the customer's, the operator's, OTEL_SERVICE_NAME and the one inside
  // OTEL_RESOURCE_ATTRIBUTES. The customer's must win.
  auto r = BuildResource(cfg, withEnv({{"OTEL_RESOURCE_ATTRIBUTES",
                                        "deployment.environment=prod,service.name=env,host.name=x"},
                                       {"OTEL_SERVICE_NAME", "env2"}}));
  auto m = attrs(r);
  EXPECT_EQ(std::get<std::string>(m["service.name"]), "gw");
  EXPECT_EQ(std::get<std::string>(m["deployment.environment"]), "prod");
  EXPECT_NE(std::get<std::string>(m["host.name"]), "x");  // the detected host wins
  EXPECT_EQ(std::get<std::string>(m["telemetry.sdk.language"]), "cpp");
  EXPECT_TRUE(std::holds_alternative<int64_t>(m["process.pid"]));
  EXPECT_EQ(r.schemaURL, "https://opentelemetry.io/schemas/1.26.0");

  // No configured name: the environment's, else the default one; never an empty name.
  cfg.Customer.ServiceName = "";
  EXPECT_EQ(std::get<std::string>(attrs(BuildResource(cfg, withEnv({{"OTEL_SERVICE_NAME", "env2"}})))["service.name"]), "env2");
  // Only the prefix is checked; what follows the colon is left open.
  EXPECT_TRUE(std::get<std::string>(attrs(BuildResource(cfg, withEnv({})))["service.name"])
                  .starts_with("unknown_service:"));
}

// A provider exporting to real receivers, run on its own I/O thread.
struct Exporting {
  // The I/O thread starts only once the provider has been set up on its context.
  explicit Exporting(const config::TelemetryConfig& cfg, EnvMap env) : pool(1) {
    auto p = telemetry::Setup(pool.Get(0), cfg, withEnv(std::move(env)));
    EXPECT_TRUE(p) << p.error().message();
    provider = std::move(*p);
    pool.Start();
  }
  // Shutdown comes first because sending what is still queued needs the running I/O thread;
  // stopping the pool before it would leave those spans unsent. Tests that already called Shutdown
  // reach it a second time here, and the result is ignored.
  ~Exporting() {
    (void)provider->Shutdown(std::chrono::steady_clock::now() + 5s);
    pool.Stop();
    pool.Join();
  }
  // Declared before provider, so the provider is destroyed first, while the pool whose context it
  // was given still exists.
  net::IOContextPool pool;
  std::shared_ptr<TracerProvider> provider;
};

TEST(OTLPExportTest, BothCollectorsReceiveEverySpanDecodable) {
  // The receivers are declared before the exporter and so outlive it: the flush in its destructor
  // still finds them listening.
  OTLPReceiver customer, op;
  config::TelemetryConfig cfg;
  cfg.Customer = section(customer.URL(), "halyx-test");
  // The service.name given here must lose to the configured "halyx-test", and tenant must reach
  // the customer's collector alone.
  cfg.Customer.ResourceAttrs = {{"tenant", "acme"}, {"service.name", "not-this"}};
  cfg.Operator = section(op.URL() + "/custom/traces", "ignored");
  Exporting ex(cfg, {{"OTEL_BSP_SCHEDULE_DELAY", "10"},
                     {"OTEL_EXPORTER_OTLP_HEADERS", "x-api-key=k1"},
                     {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}});
  auto tracer = ex.provider->GetTracer("halyx");
  // A parent from another process: trace ID, span ID, then flags 01 for sampled. The server span
  // below must carry these IDs and the "k=v" state on.
  auto client = *ParseTraceParent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", "k=v");
  {
    // Spans end when their handles leave this block, in reverse order of declaration. The child
    // therefore ends first and arrives as spans[0], with the server span as spans[1].
    auto req = tracer->Start("mcp.tools.call", &client, SpanKind::kServer);
    req->SetString("mcp.method", "tools/call");
    req->SetInt("mcp.payload.bytes_in", 42);
    req->SetBool("flag", true);
    auto child = tracer->Start("mcp.auth", &req->Context());
  }
  ASSERT_TRUE(customer.WaitSpans(2, 10s));
  ASSERT_TRUE(op.WaitSpans(2, 10s));

  for (const auto& ex : customer.Exports()) {
    EXPECT_TRUE(ex.decoded);
    EXPECT_EQ(ex.path, "/v1/traces");
    EXPECT_EQ(ex.contentType, "application/x-protobuf");
    EXPECT_EQ(ex.contentEncoding, "gzip");
  }
  const auto opExports = op.Exports();
  EXPECT_EQ(opExports.at(0).path, "/custom/traces");
  bool keySent = false;
  for (const auto& [k, v] : opExports.at(0).headers) keySent |= (k == "x-api-key" && v == "k1");
  EXPECT_TRUE(keySent);

  auto spans = customer.Spans();
  ASSERT_EQ(spans.size(), 2u);
  const auto& child = spans[0];
  const auto& req = spans[1];
  EXPECT_EQ(req.name, "mcp.tools.call");
  EXPECT_EQ(req.scope, "halyx");
  EXPECT_EQ(req.traceID, "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(req.parentSpanID, "00f067aa0ba902b7");
  EXPECT_EQ(req.traceState, "k=v");
  EXPECT_EQ(req.kind, 2);                 // server
  // 0x301 is 0x001 (sampled) + 0x100 (it is known whether the parent is remote) + 0x200 (it is
  // remote). The child's 0x101 below lacks 0x200, because its parent lives in this process.
  EXPECT_EQ(req.flags, 0x301u);           // sampled, parent known to be remote
  EXPECT_EQ(req.statusCode, 0);           // unset
  EXPECT_EQ(str(req.attributes.at("mcp.method")), "tools/call");
  EXPECT_EQ(std::get<int64_t>(req.attributes.at("mcp.payload.bytes_in")), 42);
  EXPECT_EQ(std::get<bool>(req.attributes.at("flag")), true);
  EXPECT_LE(req.startNanos, req.endNanos);
  // 1.6e18 ns after the Unix epoch falls in September 2020, so a time taken from a clock that
  // counts from boot would fail here.
  EXPECT_GT(req.startNanos, 1'600'000'000'000'000'000ull);
  EXPECT_EQ(child.name, "mcp.auth");
  EXPECT_EQ(child.parentSpanID, req.spanID);
  EXPECT_EQ(child.kind, 1);  // internal
  EXPECT_EQ(child.flags, 0x101u);

  EXPECT_EQ(str(req.resource.at("service.name")), "halyx-test");
  EXPECT_EQ(str(req.resource.at("tenant")), "acme");
  EXPECT_EQ(req.resourceSchemaURL, "https://opentelemetry.io/schemas/1.26.0");
  // The operator's collector sees the same spans, without the customer's extra attributes.
  auto opSpans = op.Spans();
  EXPECT_EQ(opSpans[1].spanID, req.spanID);
  EXPECT_EQ(str(opSpans[1].resource.at("service.name")), "halyx-test");
  EXPECT_FALSE(opSpans[1].resource.contains("tenant"));
}

TEST(OTLPExportTest, AFullBatchGoesOutAtOnceAndShutdownFlushesTheRest) {
  OTLPReceiver rcv;
  config::TelemetryConfig cfg;
  cfg.Customer = section(rcv.URL());
  // The delay never passes in this test: only a full batch or the shutdown sends.
  Exporting ex(cfg, {{"OTEL_BSP_SCHEDULE_DELAY", "3600000"}});
  auto tracer = ex.provider->GetTracer("halyx");
  // The returned handle is a temporary, so each span ends within its own iteration. 515 spans make
  // one full batch of the default 512 and leave 3 in the queue.
  for (int i = 0; i < 512 + 3; ++i) tracer->Start("s");
  ASSERT_TRUE(rcv.WaitSpans(512, 10s));
  // A single export of 512 shows that the batch went out whole and that the other 3 are still
  // waiting for the one-hour delay.
  EXPECT_EQ(rcv.Exports().size(), 1u);
  EXPECT_EQ(rcv.Exports()[0].spans, 512u);
  // True means that nothing was lost; the receiver then holds 512 + 3 = 515 spans.
  EXPECT_TRUE(ex.provider->Shutdown(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(rcv.Spans().size(), 515u);
  EXPECT_EQ(ex.provider->Dropped(), 0u);
}

// A collector that is away, hangs or refuses: ending spans never waits, the queue stays bounded,
// lost spans are counted, and shutdown keeps to its deadline.
TEST(OTLPExportTest, FailingCollectorsCostBoundedMemoryAndNoWaiting) {
  struct Case {
    std::string name;
    std::optional<OTLPReceiver::Mode> mode;  // absent: nothing listens
  } cases[] = {{"down", std::nullopt},
               {"never answers", OTLPReceiver::Mode::kNeverAnswer},
               {"400", OTLPReceiver::Mode::kBadRequest},
               {"503", OTLPReceiver::Mode::kUnavailable}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url;
    std::unique_ptr<OTLPReceiver> rcv;
    // Declared outside the branch and before the exporter, so the receiver stays up until the
    // exporter of this round is gone.
    if (c.mode) {
      rcv = std::make_unique<OTLPReceiver>();
      rcv->SetMode(*c.mode);
      url = rcv->URL();
    } else {
      url = OTLPReceiver().URL();  // stopped again at once: connections are refused
    }
    config::TelemetryConfig cfg;
    cfg.Customer = section(url);
    // A small queue and short times make the overflow and the export time-out happen within the
    // test: 64 spans queued, 16 to a batch, 300 ms for an export.
    Exporting ex(cfg, {{"OTEL_BSP_SCHEDULE_DELAY", "5"},
                       {"OTEL_BSP_MAX_QUEUE_SIZE", "64"},
                       {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "16"},
                       {"OTEL_BSP_EXPORT_TIMEOUT", "300"}});
    auto tracer = ex.provider->GetTracer("halyx");
    // Far more than can be held: with 64 queued and 16 in flight, at least 5000 - 80 = 4920 spans
    // must already be counted as dropped when the loop is done.
    constexpr int kSpans = 5000;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kSpans; ++i) {
      auto s = tracer->Start("mcp.tools.call");
      s->SetString("mcp.method", "tools/call");
    }
    const auto spent = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(spent, 2s);  // nothing on the span path waits for the collector
    // At most the queue and one batch in flight are held; everything else is dropped at once.
    EXPECT_GE(ex.provider->Dropped(), static_cast<uint64_t>(kSpans - 64 - 16));
    const auto s0 = std::chrono::steady_clock::now();
    // Spans were lost: the shutdown says so.
    EXPECT_FALSE(ex.provider->Shutdown(s0 + 1s));
    // The deadline is 1 s; the other 1.5 s is slack for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - s0, 2500ms);
    // The spans still held when Shutdown began are now counted too, so none of the 5000 disappears
    // without a trace in the counter.
    EXPECT_EQ(ex.provider->Dropped(), static_cast<uint64_t>(kSpans));
    if (rcv) {
      EXPECT_GE(rcv->RequestCount(), 1u);
    }
  }
}

}  // namespace
}  // namespace halyx::telemetry

namespace halyx::telemetry {
namespace {

// A collector that is briefly busy gets the batch again; one that refuses it outright does not.
TEST(OTLPExportTest, BusyCollectorsAreAskedAgain) {
  // delivered and requests are the expected totals for one span: a 503 costs a second request and
  // then delivers (1, 2), while a 400 ends after the first request with the span dropped (0, 1).
  struct Case {
    std::string name;
    OTLPReceiver::Mode mode;
    std::string retryAfter;
    size_t delivered, requests;
  } cases[] = {
      {"503 then accepted", OTLPReceiver::Mode::kUnavailable, "", 1, 2},
      {"503 with Retry-After 0", OTLPReceiver::Mode::kUnavailable, "0", 1, 2},
      {"400 is final", OTLPReceiver::Mode::kBadRequest, "", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OTLPReceiver rcv;
    // Only the first request gets the failing answer, so a second attempt, if one is made, is
    // accepted.
    rcv.FailNext(1, c.mode, c.retryAfter);
    net::IOContextPool pool(1);
    OTLPExporterOptions o;
    o.name = "customer";
    o.url = rcv.URL() + "/v1/traces";
    // A short first wait lets the retry without a Retry-After header finish while Eventually is
    // still polling.
    o.retryInitial = 20ms;
    BatchOptions batch;
    batch.scheduleDelay = 5ms;
    // Built by hand instead of through Setup, which leaves the test holding the processor, whose
    // Exported() and Dropped() counts it reads.
    auto proc = BatchSpanProcessor::New(
        pool.Get(0),
        std::make_shared<OTLPExporter>(std::move(o), std::make_shared<net::HttpClient>()), batch);
    TracerProvider provider({proc});
    pool.Start();
    provider.GetTracer("halyx")->Start("s");
    // The one span ends up either exported or dropped, so a sum of 1 means its fate is settled,
    // retry included. Reading the request count earlier could miss the second request.
    EXPECT_TRUE(testsupport::Eventually([&] { return proc->Exported() + proc->Dropped() == 1; }));
    EXPECT_EQ(proc->Exported(), c.delivered);
    EXPECT_EQ(rcv.RequestCount(), c.requests);
    // As in Exporting, the provider is shut down while the I/O thread still runs, and only then is
    // the pool stopped and joined.
    provider.Shutdown(std::chrono::steady_clock::now() + 2s);
    pool.Stop();
    pool.Join();
  }
}

}  // namespace
}  // namespace halyx::telemetry
