// URLs fit to show: operators read command output and logs over shoulders, in tickets and in
// shared terminals, so credentials that a URL carries never appear there in the clear.
#pragma once

#include <string>
#include <string_view>

namespace halyx::base {

// What a masked credential reads as, wherever configuration or URLs are shown.
inline constexpr std::string_view kRedacted = "<redacted>";

// The URL with the password of its user part and the values of credential-like query
// parameters (token, key, secret, password, signature, sig, apikey, api_key, access_token, and
// names ending in one of them after "-", "_" or ".") replaced by kRedacted; every other byte as
// given. Text without a scheme is read as starting with the authority, so "user:pw@host" is
// masked too.
std::string MaskURL(std::string_view url);

}  // namespace halyx::base
