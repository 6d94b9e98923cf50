// Audit line serialisation on the request path, and a whole Write (serialise, lock, write(2)).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "audit/entry.h"
#include "audit/logger.h"

namespace {

using halyx::audit::Entry;

// The ID and time are fixed, so a given entry serialises to the same line on every pass. The
// designated initialisers have to stay in the order in which Entry declares its members.
Entry Typical() {
  return Entry{.EventID = "3f2a9c1be07d4e58a6c2f1d09b8e7a65",
               .TS = halyx::base::Time::FromUnixNanos(1797298848123456789),
               .SessionID = "mcp-session-0f1e2d3c",
               .Principal = "key:k_2b7f",
               .Method = "tools/call",
               .ToolName = "search_issues",
               .Direction = "client_to_server",
               .Action = "allow",
               .RuleID = "allow-read-tools",
               .AuthKeyID = "k_2b7f",
               .AuthResult = "ok",
               .Scopes = "mcp:read mcp:tools",
               .LatencyMS = 12};
}

void BM_AppendJSONTypical(benchmark::State& state) {
  Entry e = Typical();
  // One buffer serves the whole loop: clear() drops the text and in practice keeps the capacity,
  // so later passes measure serialisation and not the growth of the string.
  std::string buf;
  for (auto _ : state) {
    buf.clear();
    halyx::audit::AppendJSON(buf, e);
    benchmark::DoNotOptimize(buf.data());
  }
  // The size is read after the loop and stands for each pass, because the entry never changes.
  // This relies on clearing at the start of a pass; cleared at its end, buf would report 0 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_AppendJSONTypical);

void BM_AppendJSONMinimal(benchmark::State& state) {
  Entry e{.EventID = "3f2a9c1be07d4e58a6c2f1d09b8e7a65",
          .TS = halyx::base::Time::FromUnixNanos(1797298848123456789),
          .Action = "reject"};
  std::string buf;
  for (auto _ : state) {
    buf.clear();
    halyx::audit::AppendJSON(buf, e);
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_AppendJSONMinimal);

// What the gateway pays per record: a fresh ID and time, serialisation, and the write(2).
void BM_WriteToFile(benchmark::State& state) {
  // mkdtemp overwrites the six X characters in place, so it needs this writable string, and
  // afterwards tmpl holds the real directory name used for the log path and the clean-up.
  std::string tmpl = (std::filesystem::temp_directory_path() / "halyx-audit-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  {
    // The enclosing block destroys the logger before remove_all deletes the directory under it.
    auto logger = halyx::audit::NewLogger(tmpl + "/audit.jsonl", 100, false);
    if (!logger) {
      state.SkipWithError(logger.error().message().c_str());
    } else {
      Entry e = Typical();
      e.EventID.clear();
      e.TS = halyx::base::Time{};
      for (auto _ : state) (*logger)->Write(e);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}
BENCHMARK(BM_WriteToFile);

}  // namespace

BENCHMARK_MAIN();
