// The gateway's own answers in "synthesize" mode: a "tools/list" that shows the one search tool,
// and calls of that tool answered from the tool index. Neither asks the policy or an upstream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halyx::toolindex {
class Index;
}

namespace halyx::proxy {

inline constexpr std::string_view kSearchToolName = "mcp_search";
// The audit actions of the two answers.
inline constexpr std::string_view kSynthesizeList = "synthesize_list";
inline constexpr std::string_view kSynthesizeSearch = "synthesize_search";

// The whole "tools/list" reply for a request id (raw JSON; empty means null), newline included.
std::string listStubReply(std::string_view rawID);

// What a search call asks for: its "arguments" members "query" and "limit", each read on its
// own; a member that is absent or of another type reads as empty text or 0.
struct searchArgs {
  std::string query;
  int64_t limit = 0;
};
searchArgs decodeSearchArgs(std::string_view rawParams);

// The limit a search runs with: the asked limit, 10 when below 1, lowered to the operator cap
// when that is at least 1 and smaller.
int64_t effectiveSearchLimit(int64_t asked, int64_t cap);

// The whole search reply, newline included, and the number of results in it.
struct searchReply {
  std::string body;
  int64_t hits = 0;
};
searchReply handleSearchReply(std::string_view rawID, std::string_view rawParams,
                              const toolindex::Index& index, int64_t cap);

}  // namespace halyx::proxy
