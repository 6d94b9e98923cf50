// Request heads as the server parses them: its parser with a header limit from the first byte,
// fed whole and in chunks of a size from the second byte, as bytes arrive from a socket.
// Oracles: a parsed head never exceeds the limits (header bytes, field size), has at most one
// Host and only framing every intermediary reads alike; how the bytes were cut does not change
// whether a head is parsed, nor the head.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.h"
#include "net/request_parser.h"

namespace {

namespace http = boost::beast::http;
using halyx::net::internal::RequestParser;

struct Outcome {
  boost::system::error_code ec;  // the first error other than "need more"
  bool done = false;             // the head was parsed
  size_t used = 0;               // bytes the head took
  std::string method, target;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  // A head that is not parsed may be refused as malformed, refused as too large or still wait for
  // bytes depending on where it was cut: once a start line is cut, the parser looks for the end of
  // the head before it looks at the line again. None of them reaches a handler, so they count
  // alike; a parsed head must be the same head.
  bool operator==(const Outcome& o) const {
    if (done != o.done) return false;
    return !done || (used == o.used && method == o.method && target == o.target &&
                     version == o.version && fields == o.fields);
  }
};

Outcome parse(std::string_view in, size_t limit, size_t step) {
  RequestParser parser(static_cast<std::uint32_t>(limit));
  parser.body_limit(boost::none);
  Outcome out;
  std::string pending;
  size_t at = 0;
  for (;;) {
    const size_t n = std::min(step, in.size() - at);
    pending.append(in.substr(at, n));
    at += n;
    boost::system::error_code ec;
    const size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
    pending.erase(0, used);
    out.used += used;
    if (ec && ec != http::error::need_more) {
      out.ec = ec;
      return out;
    }
    if (parser.is_header_done()) {
      if (parser.HeadTooLarge(out.used)) {  // as the server refuses it
        out.ec = http::error::header_limit;
        return out;
      }
      break;
    }
    if (at == in.size()) return out;  // the client stopped mid-head
  }
  out.done = true;
  const auto& msg = parser.get();
  out.method = std::string(msg.method_string());
  out.target = std::string(msg.target());
  out.version = msg.version();
  for (const auto& f : msg) out.fields.emplace_back(f.name_string(), f.value());
  return out;
}

void check(const Outcome& o, size_t limit) {
  if (!o.done) return;
  if (o.used > limit) std::abort();
  if (o.version > 99) std::abort();
  int hosts = 0, lengths = 0, codings = 0;
  bool chunked = false;
  for (const auto& [name, value] : o.fields) {
    if (name.size() > RequestParser::kMaxField || value.size() > RequestParser::kMaxField) {
      std::abort();
    }
    if (halyx::net::EqualFold(name, "Host")) ++hosts;
    if (halyx::net::EqualFold(name, "Content-Length")) ++lengths;
    if (halyx::net::EqualFold(name, "Transfer-Encoding")) {
      halyx::net::internal::ForEachListItem(value, [&](std::string_view item) {
        ++codings;
        chunked = halyx::net::EqualFold(item, "chunked");
      });
    }
  }
  if (hosts > 1) std::abort();
  if (codings > 0 && (o.version < 11 || lengths > 0 || codings != 1 || !chunked)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The server's default, or a small limit the input can reach.
  const size_t limit = data[0] == 0xff ? size_t{1} << 20 : 16 + size_t{data[0]} * 8;
  const size_t step = 1 + data[1] % 23;
  const std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  const Outcome whole = parse(in, limit, in.size() + 1);
  const Outcome split = parse(in, limit, step);
  check(whole, limit);
  check(split, limit);
  if (!(whole == split)) std::abort();
  return 0;
}
