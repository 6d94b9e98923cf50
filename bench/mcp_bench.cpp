// Envelope cost on the request path: Parse of a 1 KiB tools/call, and the tool-name decode the
// pipeline does once per request.
#include <benchmark/benchmark.h>

#include <string>

#include "tool_call.h"

#include "mcp/envelope.h"

namespace {

using namespace halyx;

void BM_Parse(benchmark::State& state) {
  const std::string body = bench::ToolCall(static_cast<size_t>(state.range(0)));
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
  const std::string body = bench::ToolCall(static_cast<size_t>(state.range(0)));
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
