// The in-memory store's token path: one warm key, the coroutine entry point, and many threads on
// distinct keys (which should scale, since no lock is shared on that path).
#include <string>

#include <benchmark/benchmark.h>

#include "base/async.h"
#include "ratelimit/memory_store.h"

namespace {

using halyx::ratelimit::MemoryStore;

// Rate and burst so large that every call is allowed and the bucket never runs dry.
constexpr double kRate = 1e12;
constexpr int64_t kBurst = int64_t{1} << 40;

void BM_MemoryStoreAllowWarmKey(benchmark::State& state) {
  MemoryStore store;
  const std::string key = "rule-7:key:team-a";
  store.AllowNow(key, kRate, kBurst);
  for (int i = 0; i < 10000; ++i) store.AllowNow("k" + std::to_string(i), kRate, kBurst);
  for (auto _ : state) benchmark::DoNotOptimize(store.AllowNow(key, kRate, kBurst));
}
BENCHMARK(BM_MemoryStoreAllowWarmKey);

void BM_MemoryStoreAllowAwaitable(benchmark::State& state) {
  MemoryStore store;
  const std::string key = "10.1.2.3";
  halyx::base::RunSync([&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) benchmark::DoNotOptimize((co_await store.Allow(key, kRate, kBurst)).allowed);
  }());
}
BENCHMARK(BM_MemoryStoreAllowAwaitable);

MemoryStore* shared = nullptr;

void BM_MemoryStoreAllowDistinctKeys(benchmark::State& state) {
  if (state.thread_index() == 0) shared = new MemoryStore();
  // Other threads wait here until thread 0 has set up (the library's start barrier).
  const std::string key = "client-" + std::to_string(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(shared->AllowNow(key, kRate, kBurst));
  // Summed over the threads: the aggregate rate shows whether more threads add throughput.
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete shared;
    shared = nullptr;
  }
}
BENCHMARK(BM_MemoryStoreAllowDistinctKeys)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
