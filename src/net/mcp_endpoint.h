// Where an upstream's MCP endpoint is: one rule for the gateway's forwarding, the tool-list
// refresher and the upstream checks, so each reaches the same URL.
#pragma once

#include <string>
#include <string_view>

namespace halyx::net {

// The base URL with trailing "/" removed from its path and "/mcp" appended, everything else kept
// as written; text that is no URL gets "/mcp" appended.
std::string upstreamMCPURL(std::string_view base);

}  // namespace halyx::net
