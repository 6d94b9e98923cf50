// Tool search on the request path: Search over 1,000 tools with realistic names and descriptions
// (the synthesized mcp_search answers from it), and a search while another thread keeps replacing
// the whole content, which must cost no more than loading one pointer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "toolindex/index.h"

namespace {

using namespace halyx;

const char* const kVerbs[] = {"create", "list", "get", "update", "delete", "search", "sync", "send"};
const char* const kNouns[] = {"issue", "page", "file", "user", "message", "ticket", "branch",
                              "invoice", "event", "record", "comment", "label", "project"};

std::vector<toolindex::Tool> tools(int n) {
  std::vector<toolindex::Tool> out;
  for (int i = 0; i < n; ++i) {
    const std::string verb = kVerbs[i % 8];
    const std::string noun = kNouns[(i / 8) % 13];
    toolindex::Tool t;
    t.Name = "srv" + std::to_string(i % 20) + "_" + verb + "_" + noun + "_" + std::to_string(i);
    t.Description = "Use this tool to " + verb + " a " + noun +
                    " in the workspace. Returns the " + noun +
                    " as JSON with its id, owner, timestamps and status fields.";
    t.InputSchema = R"({"type":"object","properties":{"id":{"type":"string"}}})";
    t.Upstream = "srv" + std::to_string(i % 20);
    out.push_back(std::move(t));
  }
  return out;
}

void BM_Search(benchmark::State& state) {
  toolindex::Index idx;
  idx.Replace(tools(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto got = idx.Search("create issue", 10);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_Search)->Arg(1000)->Arg(10000)->Repetitions(5);

void BM_SearchEmptyQuery(benchmark::State& state) {
  toolindex::Index idx;
  idx.Replace(tools(1000));
  for (auto _ : state) {
    auto got = idx.Search("", 10);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_SearchEmptyQuery);

// Searches while a writer replaces 1,000 tools (three upstreams' worth) in a loop.
void BM_SearchDuringReplace(benchmark::State& state) {
  toolindex::Index idx;
  const auto content = tools(1000);
  idx.Replace(content);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) idx.Replace(content);
  });
  for (auto _ : state) {
    auto got = idx.Search("create issue", 10);
    benchmark::DoNotOptimize(got);
  }
  stop = true;
  writer.join();
}
BENCHMARK(BM_SearchDuringReplace)->UseRealTime();

void BM_Replace(benchmark::State& state) {
  toolindex::Index idx;
  const auto content = tools(1000);
  for (auto _ : state) idx.Replace(content);
}
BENCHMARK(BM_Replace);

}  // namespace

BENCHMARK_MAIN();
