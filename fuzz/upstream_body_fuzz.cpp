// Decoding an upstream reply's content coding under a size limit. The first byte picks the
// coding label, the limit and how a compressed copy of the rest is cut into gzip members.
// Oracles: decoded output never exceeds the limit and undecoded output is the input; the rest,
// compressed as gzip (one or two members), zlib and bare deflate, decodes back to itself when it
// fits the limit and fails as too large when it does not.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "proxy/forward.h"

namespace {

using halyx::proxy::decodeUpstreamBody;

std::string compress(std::string_view plain, int windowBits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();
  }
  std::string out(deflateBound(&zs, plain.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void roundTrip(std::string compressed, std::string_view label, std::string_view plain,
               size_t limit) {
  auto r = decodeUpstreamBody(std::move(compressed), label, true, limit);
  if (plain.size() > limit) {
    if (r || !halyx::base::Is(r.error(), halyx::proxy::ErrUpstreamTooLarge)) std::abort();
    return;
  }
  if (!r || !r->decoded || r->body != plain) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr std::string_view kLabels[] = {"gzip", " X-GZIP ", "deflate", "", "identity", "br",
                                          "Deflate", "gzip"};
  const std::string_view label = kLabels[mode & 7];
  const size_t limit = (mode & 0x80) != 0 ? size_t{16} << 20 : ((mode >> 3) & 0x0f) * 257;

  for (bool inspect : {false, true}) {
    auto r = decodeUpstreamBody(std::string(rest), label, inspect, limit);
    if (!r) continue;
    if (r->decoded ? r->body.size() > limit : r->body != rest) std::abort();
  }

  const size_t cut = rest.size() * ((mode >> 3) & 0x0f) / 15;
  roundTrip(compress(rest.substr(0, cut), 15 + 16) + compress(rest.substr(cut), 15 + 16), "gzip",
            rest, limit);
  roundTrip(compress(rest, 15), "deflate", rest, limit);
  roundTrip(compress(rest, -15), "deflate", rest, limit);
  return 0;
}
