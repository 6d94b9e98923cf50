// The gateway's own cost per request: ServeHTTP on a 1 KiB tools/call, from the in-memory request
// to the recorded reply, with the upstream answered from memory. What is left is our code: parse,
// span, policy, routing, forwarding, relay and the audit line (written to a file, as in serving).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "audit/logger.h"
#include "net/http.h"
#include "policy/engine.h"
#include "proxy/handler.h"
#include "support/memory_upstream.h"
#include "net/http_server.h"
#include "telemetry/setup.h"
#include "telemetry/tracer.h"
#include "tool_call.h"

namespace {

using namespace halyx;

// Receives ended spans and drops them: the cost of recording without the cost of export.
class dropProcessor : public telemetry::SpanProcessor {
 public:
  void OnEnd(telemetry::SpanData) override {}
};

config::Rule denyRule(std::string id, std::string tool) {
  config::Rule r;
  r.ID = std::move(id);
  r.Action = "deny";
  r.When.ToolName = std::move(tool);
  return r;
}

// A collector that takes connections into its backlog and never answers.
struct silentCollector {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  silentCollector() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    (void)::listen(fd, 16);
    port = ntohs(a.sin_port);
  }
  ~silentCollector() { ::close(fd); }
};

// Spans: 0 no processor, 1 recorded and dropped in place, 2 both OTLP exporters batching towards
// a collector that never answers.
struct fixture {
  std::string dir;
  std::unique_ptr<silentCollector> collector;
  std::unique_ptr<net::IOContextPool> exportLoop;
  std::shared_ptr<testsupport::MemoryUpstream> upstream =
      std::make_shared<testsupport::MemoryUpstream>();
  std::shared_ptr<telemetry::TracerProvider> provider;
  std::shared_ptr<proxy::Handler> handler;

  fixture(int64_t spans, testsupport::MemoryReply reply) {
    char tmpl[] = "/tmp/handler_bench.XXXXXX";
    dir = mkdtemp(tmpl);
    auto lg = audit::NewLogger(dir + "/audit.jsonl", 100, false);
    std::vector<std::shared_ptr<telemetry::SpanProcessor>> procs;
    if (spans == 1) procs.push_back(std::make_shared<dropProcessor>());
    provider = std::make_shared<telemetry::TracerProvider>(std::move(procs));
    if (spans == 2) {
      collector = std::make_unique<silentCollector>();
      exportLoop = std::make_unique<net::IOContextPool>(1);
      config::TelemetryConfig tc;
      const std::string url = "http://127.0.0.1:" + std::to_string(collector->port);
      tc.Customer = {true, url, "halyx", {}};
      tc.Operator = {true, url, "halyx", {}};
      provider = *telemetry::Setup(exportLoop->Get(0), tc);
      exportLoop->Start();
    }
    upstream->DiscardRequests();
    upstream->Always(std::move(reply));
    proxy::HandlerOptions o;
    // A few rules that do not match, as a small policy has.
    o.engine = *policy::NewEngineWithPolicy(
        "allow", {denyRule("no-rm", "rm"), denyRule("no-exec", "exec"), denyRule("no-x", "x")});
    o.audit = std::shared_ptr<audit::Logger>(std::move(*lg));
    o.tracer = provider->GetTracer("halyx");
    o.upstreams = {{"main", "http://127.0.0.1:9/"}};
    o.defaultUpstream = "main";
    o.upstream = upstream;
    handler = proxy::NewHandler(std::move(o));
  }
  ~fixture() {
    handler.reset();
    if (exportLoop) {
      provider->Shutdown(std::chrono::steady_clock::now());
      exportLoop->Stop();
      exportLoop->Join();
    }
    std::filesystem::remove_all(dir);
  }
};

void serveLoop(benchmark::State& state, fixture& f, int wantStatus) {
  const std::string body = bench::ToolCall(1024);
  net::Headers headers;
  headers.Set("Content-Type", "application/json");
  boost::asio::io_context ioc;
  for (auto _ : state) {
    net::Request req("POST", "/mcp", headers, "10.0.0.5:51000", body);
    net::ResponseRecorder w;
    boost::asio::co_spawn(ioc, f.handler->ServeHTTP(w, req), boost::asio::detached);
    ioc.run();
    ioc.restart();
    if (w.Status() != wantStatus) {
      state.SkipWithError("unexpected status");
      return;
    }
    benchmark::DoNotOptimize(w.Body().data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A whole 1 KiB JSON reply relayed; spans as the fixture's argument says.
void BM_ServeToolCallWholeReply(benchmark::State& state) {
  fixture f(state.range(0),
            testsupport::MemoryReply::Whole(
                R"({"jsonrpc":"2.0","id":42,"result":{"content":[{"type":"text","text":")" +
                std::string(960, 'r') + R"("}]}})"));
  serveLoop(state, f, 200);
}
BENCHMARK(BM_ServeToolCallWholeReply)->Arg(0)->Arg(1)->Arg(2);

// An event-stream reply of ten progress notifications and the result, in one upstream read.
void BM_ServeToolCallEventStream(benchmark::State& state) {
  std::string stream;
  for (int i = 0; i < 10; ++i) {
    stream +=
        "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":"
        "{\"progressToken\":\"t\",\"progress\":" +
        std::to_string(i) + ",\"total\":10}}\n\n";
  }
  stream += "data: {\"jsonrpc\":\"2.0\",\"id\":42,\"result\":{}}\n\n";
  fixture f(state.range(0), testsupport::MemoryReply::Stream({stream}));
  serveLoop(state, f, 200);
}
BENCHMARK(BM_ServeToolCallEventStream)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
