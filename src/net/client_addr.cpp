/*
 * Finds a client's address in a PROXY protocol header (v1 text or v2 binary) or in
 * X-Forwarded-For, and matches addresses against CIDR ranges. ParseProxyHeader picks the version
 * from the leading bytes; its result is a failure when the input cannot be a valid header, an
 * empty optional when more bytes are needed, and otherwise a header whose size says how much to
 * consume. ClientFromForwardedFor reads hops through ParseForwardedAddress and asks IPRanges which
 * of them are trusted.
 */
#include "net/client_addr.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "base/quote.h"

namespace halyx::net {

namespace ip = boost::asio::ip;

namespace {

ip::address_v6::bytes_type AsV6Bytes(const ip::address& a) {
  if (a.is_v4()) return ip::make_address_v6(ip::v4_mapped, a.to_v4()).to_bytes();
  return a.to_v6().to_bytes();
}

std::optional<ip::address> ParseIP(std::string_view s) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  // Zones ("fe80::1%eth0") name an interface of the sender, not a client.
  if (a.is_v6() && a.to_v6().scope_id() != 0) return std::nullopt;
  return a;
}

bool ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must be digits, so "80x" fails, and 65536 fits five characters but is out of
  // range.
  return ec == std::errc() && p == s.data() + s.size() && v <= 65535;
}

std::string FormatSource(const ip::address& a, uint16_t port) {
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), port);
  return fmt::format("{}:{}", a.to_string(), port);
}

// The length is explicit because the signature contains a NUL, which would otherwise end the
// string after four bytes.
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr size_t kMaxV1 = 107;

base::Result<std::optional<ProxyHeader>> ParseV1(std::string_view in) {
  const size_t eol = in.find("\r\n");
  if (eol == std::string_view::npos) {
    // The limit counts the CRLF, so 107 bytes without one can no longer become a valid line.
    // Shorter input waits for more, unless a bare newline already shows it is malformed.
    if (in.size() >= kMaxV1) return base::Fail("proxy header: v1 line too long");
    if (in.find('\n') != std::string_view::npos) return base::Fail("proxy header: malformed v1 line");
    return std::optional<ProxyHeader>();
  }
  if (eol + 2 > kMaxV1) return base::Fail("proxy header: v1 line too long");
  std::string_view line = in.substr(0, eol);
  std::vector<std::string_view> parts;
  // The <= yields an empty last part after a trailing space, and a doubled space yields an empty
  // part too, so both break the count of six below.
  for (size_t pos = 0; pos <= line.size();) {
    size_t sp = line.find(' ', pos);
    if (sp == std::string_view::npos) sp = line.size();
    parts.push_back(line.substr(pos, sp - pos));
    pos = sp + 1;
  }
  ProxyHeader h;
  h.size = eol + 2;
  if (parts.size() >= 2 && parts[0] == "PROXY" && parts[1] == "UNKNOWN") {
    return std::optional<ProxyHeader>(std::move(h));  // the proxy could not tell: keep the peer
  }
  if (parts.size() != 6 || parts[0] != "PROXY" || (parts[1] != "TCP4" && parts[1] != "TCP6")) {
    return base::Fail("proxy header: malformed v1 line");
  }
  auto src = ParseIP(parts[2]);
  auto dst = ParseIP(parts[3]);
  const bool v4 = parts[1] == "TCP4";
  if (!src || !dst || src->is_v4() != v4 || dst->is_v4() != v4 || !ParsePort(parts[4]) ||
      !ParsePort(parts[5])) {
    return base::Fail("proxy header: malformed v1 addresses");
  }
  unsigned port = 0;
  // ParsePort has already accepted this text, so the conversion cannot fail or overflow 16 bits.
  std::from_chars(parts[4].data(), parts[4].data() + parts[4].size(), port);
  h.source = FormatSource(*src, static_cast<uint16_t>(port));
  return std::optional<ProxyHeader>(std::move(h));
}

base::Result<std::optional<ProxyHeader>> ParseV2(std::string_view in) {
  // The fixed part is the 12 signature bytes, one byte each for version with command and family
  // with transport, and a two-byte length.
  if (in.size() < 16) return std::optional<ProxyHeader>();
  const auto* b = reinterpret_cast<const unsigned char*>(in.data());
  const unsigned version = b[12] >> 4, command = b[12] & 0x0F;
  const unsigned family = b[13] >> 4, transport = b[13] & 0x0F;
  // Big-endian: bytes 0x01 0x0C give 268.
  const size_t len = (size_t{b[14]} << 8) | b[15];
  if (version != 2 || command > 1) return base::Fail("proxy header: unsupported v2 version or command");
  // Checked before waiting for the rest, so an oversized claim is refused at once instead of being
  // buffered.
  if (16 + len > kMaxProxyHeaderBytes) return base::Fail("proxy header: v2 header too large");
  if (in.size() < 16 + len) return std::optional<ProxyHeader>();
  ProxyHeader h;
  // Covers everything the length announces, including any bytes after the addresses, which are
  // skipped unread.
  h.size = 16 + len;
  // LOCAL: the proxy speaking for itself (health checks); unspecified or unix families: no
  // client address to take.
  if (command == 0 || transport == 0 || (family != 1 && family != 2)) {
    return std::optional<ProxyHeader>(std::move(h));
  }
  const unsigned char* a = b + 16;
  if (family == 1) {
    // Two 4-byte addresses, then two 2-byte ports: the source port sits at offset 8. For IPv6 the
    // same layout takes 36 bytes, with the port at 32.
    if (len < 12) return base::Fail("proxy header: v2 IPv4 addresses truncated");
    ip::address_v4::bytes_type src;
    std::memcpy(src.data(), a, 4);
    h.source = FormatSource(ip::address_v4(src), static_cast<uint16_t>((a[8] << 8) | a[9]));
  } else {
    if (len < 36) return base::Fail("proxy header: v2 IPv6 addresses truncated");
    ip::address_v6::bytes_type src;
    std::memcpy(src.data(), a, 16);
    h.source = FormatSource(ip::address_v6(src), static_cast<uint16_t>((a[32] << 8) | a[33]));
  }
  return std::optional<ProxyHeader>(std::move(h));
}

}  // namespace

base::Result<IPRanges> IPRanges::Parse(const std::vector<std::string>& cidrs) {
  IPRanges out;
  for (const auto& c : cidrs) {
    std::string_view s = c;
    const size_t slash = s.find('/');
    auto a = ParseIP(s.substr(0, slash));
    if (!a) return base::Fail("invalid CIDR {}", base::Quote(c));
    const int width = a->is_v4() ? 32 : 128;
    // Without a slash the full width stands, so a plain address is a range of one.
    int bits = width;
    if (slash != std::string_view::npos) {
      std::string_view n = s.substr(slash + 1);
      auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), bits);
      if (n.empty() || ec != std::errc() || p != n.data() + n.size() || bits < 0 || bits > width) {
        return base::Fail("invalid CIDR {}", base::Quote(c));
      }
    }
    Range r;
    r.net = AsV6Bytes(*a);
    // IPv4 prefixes shift past the 96 mapped bits: /12 becomes 108.
    r.bits = bits + (a->is_v4() ? 96 : 0);
    // The network part only, so "10.1.2.3/8" means 10.0.0.0/8.
    for (int i = 0; i < 16; ++i) {
      // The number of leading bits kept in byte i. For 108, bytes 0 to 12 keep 8, byte 13 keeps 4
      // (mask 0xF0) and the last two keep none.
      const int keep = std::clamp(r.bits - 8 * i, 0, 8);
      r.net[i] &= static_cast<unsigned char>(0xFF00 >> keep);
    }
    out.ranges_.push_back(r);
  }
  return out;
}

bool IPRanges::Contains(const ip::address& a) const {
  const auto bytes = AsV6Bytes(a);
  for (const auto& r : ranges_) {
    bool match = true;
    for (int i = 0; i < 16 && match; ++i) {
      const int keep = std::clamp(r.bits - 8 * i, 0, 8);
      const auto mask = static_cast<unsigned char>(0xFF00 >> keep);
      // Only the address needs masking, since Parse has already cleared the host bits of r.net.
      match = (bytes[i] & mask) == r.net[i];
    }
    if (match) return true;
  }
  return false;
}

std::optional<ip::address> ParseForwardedAddress(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.front() == '[') {
    const size_t end = s.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view rest = s.substr(end + 1);
    // After the bracket comes either nothing or a colon with a valid port, so "[::1]" and
    // "[::1]:443" pass and "[::1]:" does not.
    if (!rest.empty() && (rest.front() != ':' || !ParsePort(rest.substr(1)))) return std::nullopt;
    auto a = ParseIP(s.substr(1, end - 1));
    if (!a || !a->is_v6()) return std::nullopt;
    return a;
  }
  const size_t colon = s.find(':');
  // Two or more colons mean a bare IPv6 address, which cannot carry a port without brackets and
  // goes whole to ParseIP.
  if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
    // One colon: an IPv4 address with a port.
    if (!ParsePort(s.substr(colon + 1))) return std::nullopt;
    auto a = ParseIP(s.substr(0, colon));
    if (!a || !a->is_v4()) return std::nullopt;
    return a;
  }
  return ParseIP(s);
}

base::Result<std::optional<ProxyHeader>> ParseProxyHeader(std::string_view in) {
  constexpr std::string_view kV1Prefix = "PROXY ";
  if (!in.empty() && in.front() == 'P') {
    // Compares only the bytes that have arrived: "PRO" waits for more, "PRX" fails at once.
    const size_t n = std::min(in.size(), kV1Prefix.size());
    if (in.substr(0, n) != kV1Prefix.substr(0, n)) return base::Fail("proxy header: missing");
    if (in.size() < kV1Prefix.size()) return std::optional<ProxyHeader>();
    return ParseV1(in);
  }
  const size_t n = std::min(in.size(), kV2Signature.size());
  if (in.substr(0, n) != kV2Signature.substr(0, n)) return base::Fail("proxy header: missing");
  // Empty input also ends here, as it matches a zero-length prefix of the signature.
  if (in.size() < kV2Signature.size()) return std::optional<ProxyHeader>();
  return ParseV2(in);
}

std::optional<std::string> ClientFromForwardedFor(const Headers& headers, const IPRanges& trusted) {
  std::vector<ip::address> hops;
  for (std::string_view field : headers.Values("X-Forwarded-For")) {
    // An empty field or a trailing comma still yields one empty item, which fails to parse and
    // voids the whole chain.
    for (size_t pos = 0; pos <= field.size();) {
      size_t comma = field.find(',', pos);
      if (comma == std::string_view::npos) comma = field.size();
      std::string_view item = field.substr(pos, comma - pos);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      auto a = ParseForwardedAddress(item);
      if (!a) return std::nullopt;  // one unreadable hop and the chain cannot be trusted
      hops.push_back(*a);
      pos = comma + 1;
    }
  }
  if (hops.empty()) return std::nullopt;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (!trusted.Contains(*it)) return it->to_string();
  }
  // Every hop is trusted, so the farthest one is taken as the client.
  return hops.front().to_string();
}

}  // namespace halyx::net
