// The event-stream scanner on a realistic stream (progress notifications and a final response),
// fed in 32 KiB chunks as the upstream client hands them over, and the frame rewrite used by
// redaction and stripping.
#include <benchmark/benchmark.h>

#include <string>

#include "proxy/sse_scanner.h"

namespace {

using halyx::proxy::Frame;
using halyx::proxy::Scanner;

// Yields frames + 1 events, each ended by a blank line: an argument of 10 gives ten notifications
// and one response with 2,000 characters of text.
std::string sampleStream(int frames) {
  std::string s;
  for (int i = 0; i < frames; ++i) {
    s += "event: message\nid: " + std::to_string(i) +
         "\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":"
         "{\"progressToken\":\"t\",\"progress\":" +
         std::to_string(i) + ",\"total\":1000}}\n\n";
  }
  s += "data: "
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"" +
       std::string(2000, 'x') + "\"}]}}\n\n";
  return s;
}

void BM_ScanStream(benchmark::State& state) {
  const std::string stream = sampleStream(static_cast<int>(state.range(0)));
  // With 1,000 notifications the stream is about 140 KB, so it takes several chunks and an event
  // can be split between two of them.
  const size_t chunk = halyx::proxy::kSSEReadBufferBytes;
  Frame f;
  for (auto _ : state) {
    Scanner s(0);
    int64_t frames = 0;
    for (size_t off = 0; off < stream.size(); off += chunk) {
      // substr shortens the last chunk to what is left, and the view hands over the bytes without
      // building a string.
      s.Feed(std::string_view(stream).substr(off, chunk));
      // Takes out every frame that is complete so far before feeding more; an error ends this loop
      // just as a lack of frames does.
      while (true) {
        auto step = s.Next(f);
        if (!step || *step != Scanner::Step::kFrame) break;
        ++frames;
      }
    }
    // Close marks the end of input, after which the second loop collects any frames the scanner
    // still yields.
    s.Close();
    while (true) {
      auto step = s.Next(f);
      if (!step || *step != Scanner::Step::kFrame) break;
      ++frames;
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ScanStream)->Arg(10)->Arg(1000);

// Both strings are built beforehand, so only the rewrite is timed. The new payload is passed bare,
// without the "data: " field name.
void BM_RewriteFrameData(benchmark::State& state) {
  const std::string raw =
      "event: message\nid: 42\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\","
      "\"params\":{\"data\":\"secret\"}}\n\n";
  const std::string data =
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/"
      "message\",\"params\":{\"data\":\"[REDACTED]\"}}";
  for (auto _ : state) benchmark::DoNotOptimize(halyx::proxy::rewriteFrameData(raw, data));
}
BENCHMARK(BM_RewriteFrameData);

}  // namespace

BENCHMARK_MAIN();
