// The request the micro-benchmarks judge: a tools/call of `size` bytes, its argument padded.
#pragma once

#include <string>

namespace halyx::bench {

inline std::string ToolCall(size_t size) {
  std::string body =
      R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"search_documents","arguments":{"query":")";
  const std::string tail = R"(","limit":10}}})";
  body.append(size - body.size() - tail.size(), 'q');
  body += tail;
  return body;
}

}  // namespace halyx::bench
