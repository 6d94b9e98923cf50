// A read-only YAML node tree with line numbers, built from yaml-cpp's event parser. Internal to
// the config package: yaml-cpp's own node API silently merges duplicate keys and throws, so the
// loader works on this tree instead.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halyx::config::detail {

struct YNode {
  enum class Kind { kNull, kScalar, kSequence, kMapping };
  Kind kind = Kind::kNull;
  // "?" for a plain scalar without a tag, "!" for a quoted or block scalar, else the full tag.
  std::string tag;
  std::string value;  // scalars only
  int line = 0;       // 1-based
  // Sequence elements; for a mapping, keys and values alternating. Aliases share the node.
  std::vector<std::shared_ptr<const YNode>> items;

  bool IsMapping() const { return kind == Kind::kMapping; }
  bool IsSequence() const { return kind == Kind::kSequence; }
  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsNull() const { return kind == Kind::kNull; }
};

using YNodePtr = std::shared_ptr<const YNode>;

// Deepest nesting of collections the loader accepts; a configuration needs fewer than ten.
inline constexpr int kMaxYAMLDepth = 100;

struct ParsedDocument {
  YNodePtr root;          // never null; a null node for an empty document
  size_t node_count = 0;  // nodes created by the parser (aliases not expanded)
};

// Parses the first document of `text`. Errors: "EOF" when the text holds no document,
// "yaml: line N: ..." for syntax errors and nesting beyond kMaxYAMLDepth. Never throws.
// `two_parses` reads the text and checks its end in two parses even where one would do (tests
// compare the two ways).
base::Result<ParsedDocument> ParseFirstDocument(std::string_view text, bool two_parses = false);

}  // namespace halyx::config::detail
