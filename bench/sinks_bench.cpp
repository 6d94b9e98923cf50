// The sink manager's Push on the request path: one copy per sink, under the writer's lock.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "audit/sinks/manager.h"

namespace {

namespace sinks = halyx::sinks;

// A sink that only buffers; the benchmark drains it now and then, as flushes would.
class BufferOnly final : public sinks::Sink {
 public:
  halyx::base::Status Close() override { return halyx::base::Ok(); }
  boost::asio::awaitable<halyx::base::Status> Flush(sinks::Deadline) override {
    co_return halyx::base::Ok();
  }
  std::string_view Name() const override { return "bench"; }
  using sinks::Sink::Push;
  halyx::base::Status Push(const sinks::Line& line) override { return buffer.Push(line); }
  sinks::Buffer buffer{0, 0};
};

void BM_ManagerPush(benchmark::State& state) {
  boost::asio::io_context ioc;  // never run: the flush tasks stay parked
  std::vector<std::shared_ptr<BufferOnly>> made;
  sinks::ManagerOptions opts;
  opts.executors = {ioc.get_executor()};
  opts.factory = [&made](const halyx::config::AuditSink&,
                         const sinks::Deps&) -> halyx::base::Result<sinks::BuiltSink> {
    made.push_back(std::make_shared<BufferOnly>());
    return sinks::BuiltSink{made.back(), std::chrono::seconds(30)};
  };
  auto manager =
      sinks::NewManager(std::vector<halyx::config::AuditSink>(state.range(0)), std::move(opts));
  // A typical audit line.
  const std::string line(320, 'x');
  size_t n = 0;
  for (auto _ : state) {
    (*manager)->Push(line);
    if (++n % 1000 == 0) {
      for (auto& s : made) benchmark::DoNotOptimize(s->buffer.DrainLines());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ManagerPush)->Arg(1)->Arg(4);

}  // namespace

BENCHMARK_MAIN();
