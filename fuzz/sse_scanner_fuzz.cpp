// The event-stream scanner over arbitrary splits of one stream, and the frame rewrite. The first
// byte picks the split sizes; what the frames say must not depend on how the stream was cut.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/sse_scanner.h"

namespace {

using halyx::proxy::Frame;
using halyx::proxy::Scanner;

// What a frame means. Its raw bytes may differ by the LF of a CRLF that a cut separated from its
// CR (the frame ends at the CR), which reads the same.
struct Seen {
  std::string event, id, data, raw;
  bool request, ambiguous;
  bool operator==(const Seen& o) const {
    return event == o.event && id == o.id && data == o.data && request == o.request &&
           ambiguous == o.ambiguous;
  }
};

// Frames of the stream fed in chunks of `step` bytes (0: in one piece), and the final error.
std::vector<Seen> scan(std::string_view stream, size_t step, std::string& err) {
  Scanner sc(4096);
  std::vector<Seen> out;
  Frame f;
  size_t at = 0;
  bool closed = false;
  for (;;) {
    auto r = sc.Next(f);
    if (!r) {
      err = r.error().message();
      return out;
    }
    if (*r == Scanner::Step::kEnd) return out;
    if (*r == Scanner::Step::kFrame) {
      // Never both: what could be read two ways is not judged as one of them.
      if (f.Envelope && f.Ambiguous) std::abort();
      out.push_back({f.Event, f.ID, f.Data, f.Raw, f.Envelope.has_value(), f.Ambiguous});
      if (f.Raw.size() > 4096 + (4u << 20)) std::abort();
      continue;
    }
    if (at < stream.size()) {
      const size_t n = step == 0 ? stream.size() - at : std::min(step, stream.size() - at);
      sc.Feed(stream.substr(at, n));
      at += n;
    } else if (!closed) {
      sc.Close();
      closed = true;
    } else {
      std::abort();  // kMore after Close
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 7;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string errWhole, errSplit;
  const auto whole = scan(stream, 0, errWhole);
  const auto split = scan(stream, step, errSplit);
  if (whole != split || errWhole != errSplit) std::abort();
  for (const auto& s : whole) {
    const std::string rewritten = halyx::proxy::rewriteFrameData(s.raw, s.data);
    if (rewritten.empty() || rewritten.back() != '\n') std::abort();
  }
  return 0;
}
