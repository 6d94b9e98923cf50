#include "netsec/guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "base/quote.h"

namespace halyx::netsec {

namespace {

bool refusedV4(const unsigned char* a) {
  if (a[0] == 0) return true;                                  // 0.0.0.0/8 ("this network")
  if (a[0] == 127) return true;                                // loopback
  if (a[0] == 10) return true;                                 // private
  if (a[0] == 172 && (a[1] & 0xf0) == 16) return true;         // private 172.16/12
  if (a[0] == 192 && a[1] == 168) return true;                 // private
  if (a[0] == 169 && a[1] == 254) return true;                 // link-local
  if (a[0] == 100 && (a[1] & 0xc0) == 64) return true;         // carrier-grade NAT 100.64/10
  if ((a[0] & 0xf0) == 224) return true;                       // multicast 224/4
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return true;  // broadcast
  return false;
}

bool allZero(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

bool refusedV6(const unsigned char* a) {
  // ::ffff:a.b.c.d is the IPv4 address itself.
  if (allZero(a, 10) && a[10] == 0xff && a[11] == 0xff) return refusedV4(a + 12);
  if (allZero(a, 16)) return true;                             // unspecified
  if (allZero(a, 15) && a[15] == 1) return true;               // loopback
  if ((a[0] & 0xfe) == 0xfc) return true;                      // unique local fc00::/7
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;      // link-local fe80::/10
  if (a[0] == 0xff) return true;                               // multicast
  // NAT64 64:ff9b::/96 and 6to4 2002::/16 reach the IPv4 address they carry.
  static constexpr unsigned char kNAT64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(a, a + 12, kNAT64)) return refusedV4(a + 12);
  if (a[0] == 0x20 && a[1] == 0x02) return refusedV4(a + 2);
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
