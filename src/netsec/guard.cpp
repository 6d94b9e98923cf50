#include "netsec/guard.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/quote.h"

namespace halyx::netsec {

namespace {

struct prefix {
  std::array<unsigned char, 16> bytes;
  int bits;
};

bool inPrefix(const unsigned char* a, const prefix& p) {
  const int whole = p.bits / 8;
  for (int i = 0; i < whole; ++i) {
    if (a[i] != p.bytes[i]) return false;
  }
  const int rest = p.bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[whole] & mask) == (p.bytes[whole] & mask);
}

// Every IPv4 range that is not globally reachable: the special-purpose registry's entries
// (whole blocks, even where a single anycast address inside one is reachable; no metadata
// document lives there) plus multicast.
constexpr prefix kRefusedV4[] = {
    {{0}, 8},                      // "this network"
    {{10}, 8},                     // private
    {{100, 64}, 10},               // shared address space (carrier-grade NAT)
    {{127}, 8},                    // loopback
    {{169, 254}, 16},              // link-local
    {{172, 16}, 12},               // private
    {{192, 0, 0}, 24},             // IETF protocol assignments
    {{192, 0, 2}, 24},             // documentation
    {{192, 88, 99}, 24},           // deprecated 6to4 relay anycast
    {{192, 168}, 16},              // private
    {{198, 18}, 15},               // benchmarking
    {{198, 51, 100}, 24},          // documentation
    {{203, 0, 113}, 24},           // documentation
    {{224}, 4},                    // multicast
    {{240}, 4},                    // reserved, and the limited broadcast address
};

bool refusedV4(const unsigned char* a) {
  for (const auto& p : kRefusedV4) {
    if (inPrefix(a, p)) return true;
  }
  return false;
}

// IPv6 ranges refused whole, inside global unicast 2000::/3 (everything outside it, other than
// the forms that carry an IPv4 address, is refused anyway).
constexpr prefix kRefusedV6[] = {
    {{0x20, 0x01, 0x00, 0x00}, 23},  // IETF protocol assignments: Teredo, benchmarking, ORCHID
    {{0x20, 0x01, 0x0d, 0xb8}, 32},  // documentation
    {{0x3f, 0xff}, 20},              // documentation
};

constexpr prefix kMapped = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96};
constexpr prefix kCompatible = {{0}, 96};
constexpr prefix kNAT64 = {{0x00, 0x64, 0xff, 0x9b}, 96};
constexpr prefix kSixToFour = {{0x20, 0x02}, 16};
constexpr prefix kGlobalUnicast = {{0x20}, 3};

bool refusedV6(const unsigned char* a) {
  // The forms that carry an IPv4 address reach that address: it decides. The deprecated
  // IPv4-compatible form (which also holds :: and ::1) is refused whole; the local-use NAT64
  // prefix 64:ff9b:1::/48 lies outside global unicast and is refused with it.
  if (inPrefix(a, kMapped)) return refusedV4(a + 12);
  if (inPrefix(a, kCompatible)) return true;
  if (inPrefix(a, kNAT64)) return refusedV4(a + 12);
  if (inPrefix(a, kSixToFour)) return refusedV4(a + 2);
  // Outside 2000::/3 lie loopback, unspecified, discard-only, unique local, link-local,
  // site-local, multicast and unassigned space; none of it is globally reachable.
  if (!inPrefix(a, kGlobalUnicast)) return true;
  for (const auto& p : kRefusedV6) {
    if (inPrefix(a, p)) return true;
  }
  return false;
}

}  // namespace

bool IsDisallowed(std::span<const unsigned char> ip) {
  if (ip.size() == 4) return refusedV4(ip.data());
  if (ip.size() == 16) return refusedV6(ip.data());
  return true;
}

bool IsDisallowedText(std::string_view text) {
  const std::string s(text);
  std::array<unsigned char, 16> buf{};
  if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) return IsDisallowed({buf.data(), 4});
  if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) return IsDisallowed({buf.data(), 16});
  return true;
}

base::Status DenyPrivateControl(std::string_view ip, unsigned short port) {
  const std::string s(ip);
  std::array<unsigned char, 16> buf{};
  std::string addr;
  bool refused;
  if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) {
    refused = IsDisallowed({buf.data(), 4});
    addr = fmt::format("{}:{}", s, port);
  } else if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) {
    refused = IsDisallowed({buf.data(), 16});
    addr = fmt::format("[{}]:{}", s, port);
  } else {
    return base::Fail("netsec: unresolved dial host {}", base::Quote(ip));
  }
  if (refused) return base::Fail("netsec: blocked outbound dial to non-public address {}", addr);
  return base::Ok();
}

}  // namespace halyx::netsec
