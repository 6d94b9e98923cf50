// Envelope cost on the request path: Parse of a 1 KiB tools/call, and the tool-name decode the
// pipeline does once per request.
#include <benchmark/benchmark.h>

#include <string>

#include "mcp/envelope.h"

namespace {

using namespace halyx;

std::string toolCall(size_t size) {
  std::string body =
      R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"search_documents","arguments":{"query":")";
  const std::string tail = R"(","limit":10}}})";
  body.append(size - body.size() - tail.size(), 'q');
  body += tail;
  return body;
}

void BM_Parse(benchmark::State& state) {
  const std::string body = toolCall(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto env = mcp::Parse(body);
    if (!env) {
      state.SkipWithError("parse");
      return;
    }
    benchmark::DoNotOptimize(env);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Parse)->Arg(1024)->Arg(64 * 1024);

void BM_ParseAndToolName(benchmark::State& state) {
  const std::string body = toolCall(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto env = mcp::Parse(body);
    if (!env) {
      state.SkipWithError("parse");
      return;
    }
    std::string tool = env->ToolName();
    benchmark::DoNotOptimize(tool);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ParseAndToolName)->Arg(1024)->Arg(64 * 1024);

}  // namespace

BENCHMARK_MAIN();
