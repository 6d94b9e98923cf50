// The tool index: the merged tool lists of every upstream, ranked against keyword queries by
// whole-word overlap of the query with a tool's name and description.
//
// Read-mostly: a content is built whole outside any lock and published with one atomic pointer
// store, so a search never waits on a refresh and sees either the old content or the new one.
// Every member is safe to call from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace halyx::toolindex {

// One indexed tool, as an upstream's "tools/list" result shows it.
struct Tool {
  std::string Name;
  std::string Description;  // empty: left out of the JSON form
  std::string InputSchema;  // raw JSON exactly as the upstream sent it; empty: left out
  std::string Upstream;     // where the tool came from; never part of the JSON form

  friend bool operator==(const Tool&, const Tool&) = default;
};

// Writes the JSON form of a tool with members in ascending order: "description" (when present,
// or always with `alwaysDescription`), "inputSchema" (raw, when present), "name".
void WriteToolJSON(base::json::Writer& w, const Tool& t, bool alwaysDescription = false);

// Lower-cased (Unicode case mapping where it yields ASCII) and split into maximal runs of a-z and
// 0-9; every other character separates tokens and is dropped. Repeats stay.
std::vector<std::string> Tokenize(std::string_view text);

// The longest prefix of `text` of at most `width` bytes that ends on a character boundary (an
// invalid byte counts as one character).
std::string_view CutAtCharBoundary(std::string_view text, size_t width);

class Index {
 public:
  struct Content;

  Index();
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Makes `tools` the whole content. Tokens are computed before the new content is published.
  void Replace(std::vector<Tool> tools);
  size_t Len() const;
  // Sum of the byte lengths of every tool's name, description and input schema.
  int64_t RawBytes() const;
  // Ranked copies of the matching tools: score (query tokens found among the tool's tokens, a
  // query token counted each time the query names it) highest first, then name in byte order. A
  // query without tokens matches every tool with score 0, so it lists all tools by name. A limit
  // of 0 or less means all candidates.
  std::vector<Tool> Search(std::string_view query, int64_t limit) const;
  // The upstream the index holds a tool of this name from.
  std::optional<std::string> UpstreamOf(std::string_view name) const;

 private:
  std::atomic<std::shared_ptr<const Content>> content_;
};

}  // namespace halyx::toolindex
