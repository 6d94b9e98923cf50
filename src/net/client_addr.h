// The client's address behind trusted proxies: CIDR ranges, the PROXY protocol header (v1 text
// and v2 binary, as load balancers send it before the first byte of the connection) and
// X-Forwarded-For.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.h"
#include "net/http.h"

namespace halyx::net {

// A set of address ranges ("10.0.0.0/8", "2001:db8::/32"; a bare address is its own range).
// IPv4-mapped IPv6 addresses match the IPv4 ranges.
class IPRanges {
 public:
  // Errors: "invalid CIDR %q".
  static base::Result<IPRanges> Parse(const std::vector<std::string>& cidrs);

  bool empty() const { return ranges_.empty(); }
  bool Contains(const boost::asio::ip::address& a) const;

 private:
  struct Range {
    boost::asio::ip::address_v6::bytes_type net{};  // IPv4 as mapped IPv6
    int bits = 0;                                   // prefix length over the 128 bits
  };
  std::vector<Range> ranges_;
};

// An address as written in X-Forwarded-For or a PROXY header: "192.0.2.1", "192.0.2.1:80",
// "2001:db8::1", "[2001:db8::1]" or "[2001:db8::1]:443".
std::optional<boost::asio::ip::address> ParseForwardedAddress(std::string_view s);

// Bytes a PROXY header may take at most: v1 lines are at most 107 bytes; v2 headers are bounded
// here, well above what haproxy sends with its TLVs.
inline constexpr size_t kMaxProxyHeaderBytes = 4096;

struct ProxyHeader {
  size_t size = 0;  // bytes the header took
  // The original client ("192.0.2.1:5000", "[2001:db8::1]:5000"); empty for a LOCAL command
  // (the proxy's own health check) or an unknown family, which keep the peer's address.
  std::string source;
};

// Parses a PROXY header at the start of `in`: the header, std::nullopt when `in` is a valid
// prefix of one and more bytes are needed, or an error for anything else (not a PROXY header,
// malformed, over kMaxProxyHeaderBytes).
base::Result<std::optional<ProxyHeader>> ParseProxyHeader(std::string_view in);

// The client's address from the X-Forwarded-For fields (all of them, in order) of a request that
// came through a trusted proxy: the right-most address that is not itself trusted, or the
// left-most when all are. std::nullopt when the header is absent, empty or malformed anywhere.
std::optional<std::string> ClientFromForwardedFor(const Headers& headers, const IPRanges& trusted);

}  // namespace halyx::net
