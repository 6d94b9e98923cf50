// The egress guard for connections whose destination comes from outside (a client's metadata
// URL in a token): it judges the address actually connected to, after name resolution and on
// every redirect hop, and refuses anything that is not a public unicast address.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"

namespace halyx::netsec {

// Whether the guard refuses an address of 4 or 16 bytes (any other length is refused). Only
// globally reachable unicast passes: every range of the special-purpose registries that is not
// globally reachable is refused, multicast too, and IPv6 outside 2000::/3. An IPv6 form that
// carries an IPv4 address (mapped ::ffff:0:0/96, NAT64 64:ff9b::/96, 6to4 2002::/16) is judged
// by that IPv4 address; the compatible form ::/96 and Teredo (inside 2001::/23) are refused.
bool IsDisallowed(std::span<const unsigned char> ip);

// IsDisallowed of an address in text form; text that is not a literal address is refused.
bool IsDisallowedText(std::string_view ip);

// The dial hook: refuses the connection with
//   "netsec: unresolved dial host %q"                             (not a literal address)
//   "netsec: blocked outbound dial to non-public address %s"      (host:port, IPv6 in brackets)
base::Status DenyPrivateControl(std::string_view ip, unsigned short port);

}  // namespace halyx::netsec
