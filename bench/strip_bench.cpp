// UI-block stripping of a whole reply: the common case with nothing to strip (no copy), and a
// reply with one UI block among text blocks (re-encoded).
#include <benchmark/benchmark.h>

#include <string>

#include "proxy/uiblocks.h"

namespace {

std::string reply(int textBlocks, bool withUI) {
  std::string s = R"({"jsonrpc":"2.0","id":7,"result":{"content":[)";
  for (int i = 0; i < textBlocks; ++i) {
    if (i > 0) s += ',';
    s += R"({"type":"text","text":"line )" + std::to_string(i) + R"( of the tool's answer\n"})";
  }
  if (withUI) {
    s +=
        R"(,{"type":"resource","resource":{"uri":"ui://x","mimeType":"text/html"},"mimeType":"application/vnd.mcp-ui"})";
  }
  s += R"(],"isError":false}})";
  return s;
}

void BM_StripNothing(benchmark::State& state) {
  const std::string r = reply(static_cast<int>(state.range(0)), false);
  for (auto _ : state) benchmark::DoNotOptimize(halyx::proxy::stripUIBlocks(r));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.size()));
}
BENCHMARK(BM_StripNothing)->Arg(4)->Arg(1000);

void BM_StripOneUIBlock(benchmark::State& state) {
  const std::string r = reply(static_cast<int>(state.range(0)), true);
  for (auto _ : state) benchmark::DoNotOptimize(halyx::proxy::stripUIBlocks(r));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.size()));
}
BENCHMARK(BM_StripOneUIBlock)->Arg(4)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
