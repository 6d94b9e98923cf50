// Origins and Host names as a browser sends them, for refusing pages of other sites and DNS
// names rebound to a local address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halyx::net {

// "scheme://host[:port]" with scheme and host in lower case and the scheme's default port left
// out, so equal origins compare equal as text. Absent for anything else: "null", a path, query,
// fragment or user information, a scheme other than http and https, a bad port.
std::optional<std::string> NormalizeOrigin(std::string_view origin);

// The host of a Host header value (port removed, IPv6 brackets kept, lower case); absent when
// the value is not a host with an optional port.
std::optional<std::string> HostOfHostHeader(std::string_view host_header);

// Whether a host (as HostOfHostHeader gives it) names this machine's loopback: "localhost",
// a name under ".localhost", 127.0.0.0/8, ::1, or ::ffff:127.x.y.z.
bool IsLoopbackHost(std::string_view host);

}  // namespace halyx::net
