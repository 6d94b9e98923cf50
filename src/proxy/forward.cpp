#include "proxy/forward.h"

#include <fmt/format.h>
#include <zlib.h>

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "base/utf8.h"
#include "proxy/handler.h"

namespace halyx::proxy {

net::HttpRequest newUpstreamRequest(std::string url, std::shared_ptr<const std::string> body,
                                    std::string_view contentType, std::string_view session,
                                    std::string_view protocolVersion) {
  net::HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers.Set("Content-Type", std::string(contentType));
  // Set by the gateway, not copied: MCP servers refuse a POST that does not accept both reply
  // kinds (the official SDK answers 406), and the gateway relays both.
  r.headers.Set("Accept", std::string(kForwardAccept));
  if (!session.empty()) r.headers.Set("Mcp-Session-Id", std::string(session));
  // Without it the server falls back to its oldest protocol revision.
  if (!protocolVersion.empty()) r.headers.Set("MCP-Protocol-Version", std::string(protocolVersion));
  return r;
}

namespace {

// Length of the gzip member header at the start of s, or absent when it is not a complete, valid
// one (magic, deflate method, optional extra/name/comment fields, header CRC).
std::optional<size_t> gzipHeaderLen(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() < 10 || byte(0) != 0x1f || byte(1) != 0x8b || byte(2) != 8) return std::nullopt;
  const unsigned flags = byte(3);
  size_t p = 10;
  if (flags & 0x04) {  // FEXTRA
    if (p + 2 > s.size()) return std::nullopt;
    const size_t xlen = byte(p) | (size_t{byte(p + 1)} << 8);
    p += 2;
    if (p + xlen > s.size()) return std::nullopt;
    p += xlen;
  }
  for (unsigned bit : {0x08u, 0x10u}) {  // FNAME, FCOMMENT: zero-terminated
    if (!(flags & bit)) continue;
    const size_t z = s.find('\0', p);
    if (z == std::string_view::npos) return std::nullopt;
    p = z + 1;
  }
  if (flags & 0x02) {  // FHCRC: low 16 bits of the CRC-32 of the header so far
    if (p + 2 > s.size()) return std::nullopt;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(p));
    if ((crc & 0xffff) != (byte(p) | (unsigned{byte(p + 1)} << 8))) return std::nullopt;
    p += 2;
  }
  return p;
}

base::Error tooLarge(size_t limit) {
  return base::Error(ErrUpstreamTooLarge,
                     fmt::format("upstream reply too large: more than {} bytes", limit));
}

base::Error readErr(std::string_view what) {
  return base::Error(ErrUpstreamRead, fmt::format("read upstream reply: {}", what));
}

enum class Coding { kGzip, kZlib, kRawDeflate };

// Inflates `in` as one coding, at most limit bytes: every member of a gzip stream (the first
// header already checked), or one zlib or raw deflate stream.
base::Result<std::string> inflateBody(std::string_view in, Coding coding, size_t limit) {
  const std::string_view what = coding == Coding::kGzip ? "gzip" : "deflate";
  const int bits = coding == Coding::kGzip   ? 16 + MAX_WBITS
                   : coding == Coding::kZlib ? MAX_WBITS
                                             : -MAX_WBITS;
  z_stream zs{};
  if (inflateInit2(&zs, bits) != Z_OK) return base::Fail(readErr(fmt::format("{}: init", what)));
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&zs};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  constexpr size_t kStep = 64 * 1024;
  for (;;) {
    const size_t have = out.size();
    out.resize(have + kStep);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    zs.avail_out = static_cast<uInt>(kStep);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(have + (kStep - zs.avail_out));
    if (out.size() > limit) return base::Fail(tooLarge(limit));
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) return out;
      if (coding != Coding::kGzip) return base::Fail(readErr("deflate: trailing data"));
      // Another member follows; anything else after a member is corrupt input.
      const std::string_view rest(reinterpret_cast<const char*>(zs.next_in), zs.avail_in);
      if (!gzipHeaderLen(rest)) return base::Fail(readErr("gzip: invalid header"));
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
      return base::Fail(readErr(fmt::format("{}: unexpected EOF", what)));
    }
    if (rc != Z_OK) {
      return base::Fail(
          readErr(fmt::format("{}: {}", what, zs.msg != nullptr ? zs.msg : "corrupt")));
    }
  }
}

}  // namespace

base::Result<UpstreamBody> decodeUpstreamBody(std::string raw, std::string_view contentEncoding,
                                              bool inspect, size_t limit) {
  UpstreamBody out;
  const std::string_view coding = base::TrimSpace(contentEncoding);
  base::Result<std::string> decoded;
  if (net::EqualFold(coding, "gzip") || net::EqualFold(coding, "x-gzip")) {
    if (!gzipHeaderLen(raw)) {
      // Labelled gzip without a gzip header: relayed as received, label included.
      out.body = std::move(raw);
      return out;
    }
    decoded = inflateBody(raw, Coding::kGzip, limit);
  } else if (net::EqualFold(coding, "deflate")) {
    // The standard says zlib-wrapped; servers that send bare deflate data are common enough.
    decoded = inflateBody(raw, Coding::kZlib, limit);
    if (!decoded && !base::Is(decoded.error(), ErrUpstreamTooLarge)) {
      decoded = inflateBody(raw, Coding::kRawDeflate, limit);
    }
  } else if (coding.empty() || net::EqualFold(coding, "identity") || !inspect) {
    out.body = std::move(raw);
    return out;
  } else {
    // A coding the gateway cannot undo would hide the content it has to inspect.
    return base::Fail(readErr(fmt::format("unsupported content encoding {}", base::Quote(coding))));
  }
  if (!decoded) return std::unexpected(decoded.error());
  out.body = std::move(*decoded);
  out.decoded = true;
  return out;
}

boost::asio::awaitable<base::Result<UpstreamBody>> readUpstreamBody(net::HttpResponse& resp,
                                                                    bool inspect) {
  auto raw = co_await resp.ReadAll(kMaxUpstreamBodyBytes);
  if (!raw) {
    if (base::Is(raw.error(), net::ErrResponseTooLarge)) {
      co_return base::Fail(tooLarge(kMaxUpstreamBodyBytes));
    }
    co_return base::Fail(readErr(raw.error().message()));
  }
  co_return decodeUpstreamBody(std::move(*raw), resp.Header().Get("Content-Encoding"), inspect,
                               kMaxUpstreamBodyBytes);
}

namespace {

bool isTokenChar(char c) {
  return c > 0x20 && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string_view consumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// "type/subtype" followed by well-formed "; key=value" parameters (a trailing ";" allowed), the
// way a media-type parser accepts it; out receives the type/subtype part.
bool parseMediaType(std::string_view v, std::string_view& out) {
  const size_t semi = v.find(';');
  std::string_view mt = base::TrimSpace(v.substr(0, semi));
  std::string_view rest = mt;
  if (consumeToken(rest).empty()) return false;
  if (!rest.empty()) {
    if (rest.front() != '/') return false;
    rest.remove_prefix(1);
    if (consumeToken(rest).empty() || !rest.empty()) return false;
  }
  out = mt;
  std::string_view params = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  for (;;) {
    skipSpace(params);
    if (params.empty()) return true;
    if (params.front() != ';') return false;
    params.remove_prefix(1);
    skipSpace(params);
    if (params.empty()) return true;  // trailing semicolon
    if (consumeToken(params).empty()) return false;
    skipSpace(params);
    if (params.empty() || params.front() != '=') return false;
    params.remove_prefix(1);
    skipSpace(params);
    if (!params.empty() && params.front() == '"') {
      size_t i = 1;
      while (i < params.size() && params[i] != '"') i += params[i] == '\\' ? 2 : 1;
      if (i >= params.size()) return false;
      params.remove_prefix(i + 1);
    } else if (consumeToken(params).empty()) {
      return false;
    }
  }
}

}  // namespace

bool isEventStream(std::string_view contentType) {
  std::string_view mt;
  if (!parseMediaType(contentType, mt)) mt = base::TrimSpace(contentType);
  return net::EqualFold(mt, "text/event-stream");
}

void sanitizeForwardedHeaders(const net::Headers& h, bool decoded, net::Headers& into) {
  static constexpr std::array<std::string_view, 9> kHopByHop = {
      "Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
      "Te",         "Trailer",    "Trailers",           "Transfer-Encoding",
      "Upgrade"};
  // Names the reply's own Connection header lists; most replies have none, and then nothing is
  // allocated here.
  std::vector<std::string_view> named;
  for (std::string_view value : h.Values("Connection")) {
    while (!value.empty()) {
      const size_t comma = value.find(',');
      const std::string_view token = base::TrimSpace(value.substr(0, comma));
      if (!token.empty()) named.push_back(token);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  auto dropped = [&](std::string_view name) {
    for (std::string_view d : kHopByHop) {
      if (net::EqualFold(name, d)) return true;
    }
    if (decoded && net::EqualFold(name, "Content-Encoding")) return true;
    for (std::string_view d : named) {
      if (net::EqualFold(name, d)) return true;
    }
    return false;
  };
  for (const auto& [name, value] : h.Fields()) {
    if (!dropped(name)) into.Add(name, value);
  }
}

}  // namespace halyx::proxy
