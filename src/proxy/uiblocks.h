// Removal of UI content blocks from a JSON-RPC reply's result, for callers whose policy decision
// was "strip_app". Pure functions over bytes already read; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace halyx::proxy {

struct StripResult {
  int removed = 0;   // blocks removed; 0 means the input stands unchanged
  std::string body;  // the re-encoded reply when removed > 0, else empty
};

// Drops every UI block from result.content. When nothing is removed (or the reply is not a JSON
// object with an object "result" holding a "content" array) nothing is copied. Otherwise the
// reply and its result are re-encoded compactly with members sorted by name, other values
// carried over compacted.
StripResult stripUIBlocks(std::string_view reply);

// A content block (raw JSON) is a UI block when its own "type" is exactly "ui" or its
// "mimeType" begins with "application/vnd.mcp-ui". A block that is not an object with string
// (or null) members of those names is not one.
bool isUIBlock(std::string_view block);

}  // namespace halyx::proxy
