// The stdio bridge's reading of an upstream event stream, fed whole and in chunks of a size from
// the first byte. Oracles: the frames and the error do not depend on how the stream was cut, and
// each frame's data is what a plain reading of the whole text gives.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "stdiobridge/event_scanner.h"

namespace {

struct Outcome {
  std::vector<std::string> frames;
  bool failed = false;
  bool operator==(const Outcome&) const = default;
};

Outcome feed(std::string_view in, size_t step) {
  halyx::stdiobridge::internal::EventScanner scanner;
  Outcome out;
  for (size_t at = 0; at < in.size(); at += step) {
    auto st = scanner.Feed(in.substr(at, step), [&](std::string frame) -> halyx::base::Status {
      out.frames.push_back(std::move(frame));
      return halyx::base::Ok();
    });
    if (!st) {
      out.failed = true;
      break;
    }
  }
  return out;
}

// Lines end at CRLF, LF or CR; a CR as the very last byte may still become CRLF, so the line
// before it is not complete yet. A blank line ends a frame that has data lines; "data" fields
// add their value (one leading blank dropped) and a line feed, which the frame loses at its end.
std::vector<std::string> plain(std::string_view in) {
  std::vector<std::string> frames;
  std::string data;
  size_t pos = 0;
  for (;;) {
    const size_t end = in.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) break;
    if (in[end] == '\r' && end + 1 == in.size()) break;
    const std::string_view line = in.substr(pos, end - pos);
    pos = end + (in[end] == '\r' && in[end + 1] == '\n' ? 2 : 1);
    if (line.empty()) {
      if (!data.empty()) {
        data.pop_back();
        frames.push_back(std::move(data));
        data.clear();
      }
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == 0) continue;
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "data") data.append(value).push_back('\n');
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[0] % 17;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = feed(in, in.size() + 1);
  const Outcome split = feed(in, step);
  if (!(whole == split)) std::abort();
  if (!whole.failed && whole.frames != plain(in)) std::abort();
  return 0;
}
