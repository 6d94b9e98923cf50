// The egress guard for connections whose destination comes from outside (a client's metadata
// URL in a token): it judges the address actually connected to, after name resolution and on
// every redirect hop, and refuses anything that is not a public unicast address.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"

namespace halyx::netsec {

// Whether the guard refuses an address of 4 or 16 bytes (any other length is refused). IPv4-mapped
// IPv6 (::ffff:a.b.c.d) is judged as the IPv4 address; NAT64 (64:ff9b::/96) and 6to4 (2002::/16)
// addresses are refused when the IPv4 address they embed is.
bool IsDisallowed(std::span<const unsigned char> ip);

// IsDisallowed of an address in text form; text that is not a literal address is refused.
bool IsDisallowedText(std::string_view ip);

// The dial hook: refuses the connection with
//   "netsec: unresolved dial host %q"                             (not a literal address)
//   "netsec: blocked outbound dial to non-public address %s"      (host:port, IPv6 in brackets)
base::Status DenyPrivateControl(std::string_view ip, unsigned short port);

}  // namespace halyx::netsec
