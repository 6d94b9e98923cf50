#include "config/yaml_tree.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "base/quote.h"

namespace halyx::config::detail {
namespace {

// yaml-cpp recurses once per nesting level and its own guard sits at 2000 levels, deep enough to
// exhaust a thread's stack under sanitizers. This scan over-estimates the nesting from the text
// (indentation levels, sequence and key indicators, flow brackets) so that yaml-cpp only ever sees
// shallow documents. Returns the 1-based line where the limit is passed, or 0.
int lineBeyondDepth(std::string_view text, int limit) {
  std::vector<size_t> indents;
  int flow = 0;
  char quote = 0;  // open quoted scalar, carried across lines
  long block_scalar_parent = -1;
  int lineno = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineno;

    size_t i = 0;
    while (i < line.size() && line[i] == ' ') ++i;
    bool blank = true;
    for (size_t k = i; k < line.size(); ++k) {
      char c = line[k];
      if (c == '#' && quote == 0) break;
      if (c != ' ' && c != '\t' && c != '\r') {
        blank = false;
        break;
      }
    }
    if (block_scalar_parent >= 0) {
      if (blank || static_cast<long>(i) > block_scalar_parent) continue;
      block_scalar_parent = -1;
    }
    if (blank && quote == 0) continue;

    int extra = 0;
    if (flow == 0 && quote == 0) {
      while (!indents.empty() && indents.back() >= i) indents.pop_back();
      indents.push_back(i);
      size_t j = i;
      while (j < line.size() && (line[j] == '-' || line[j] == '?') &&
             (j + 1 == line.size() || line[j + 1] == ' ' || line[j + 1] == '\t')) {
        ++extra;
        ++j;
        while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
      }
    }

    size_t content_end = line.size();
    for (size_t k = quote ? 0 : i; k < line.size(); ++k) {
      char c = line[k];
      if (quote) {
        if (quote == '"' && c == '\\') {
          ++k;
        } else if (c == quote) {
          if (quote == '\'' && k + 1 < line.size() && line[k + 1] == '\'') {
            ++k;
          } else {
            quote = 0;
          }
        }
        continue;
      }
      char prev = k == 0 ? ' ' : line[k - 1];
      bool boundary = k == i || prev == ' ' || prev == '\t' || std::strchr("[{,:", prev) != nullptr;
      if (c == '#' && (prev == ' ' || prev == '\t' || k == i)) {
        content_end = k;
        break;
      }
      if ((c == '"' || c == '\'') && boundary) {
        quote = c;
      } else if (c == '[' || c == '{') {
        ++flow;
        if (static_cast<int>(indents.size()) + extra + flow > limit) return lineno;
      } else if ((c == ']' || c == '}') && flow > 0) {
        --flow;
      }
    }
    if (static_cast<int>(indents.size()) + extra + flow > limit) return lineno;

    if (flow == 0 && quote == 0) {
      // A line ending in a block scalar indicator ("|", ">-", "|2+") owns the more-indented
      // lines below it, whatever their shape.
      std::string_view content = line.substr(0, content_end);
      while (!content.empty() &&
             (content.back() == ' ' || content.back() == '\t' || content.back() == '\r')) {
        content.remove_suffix(1);
      }
      while (!content.empty() && (content.back() == '-' || content.back() == '+' ||
                                  (content.back() >= '0' && content.back() <= '9'))) {
        content.remove_suffix(1);
      }
      if (!content.empty() && (content.back() == '|' || content.back() == '>')) {
        block_scalar_parent = static_cast<long>(i);
      }
    }
  }
  return 0;
}

struct TooDeep {
  int line;
};

// Builds YNodes from parser events. Errors are recorded and later events ignored, except nesting
// beyond the limit, which is thrown to stop yaml-cpp's recursion where it stands.
class TreeBuilder : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto n = newNode(YNode::Kind::kNull, mark);
    if (!n) return;  // an earlier event failed the document
    n->tag = "!!null";
    finish(std::move(n), anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (failed()) return;
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      // Only an alias to a collection that is still open gets here: yaml-cpp itself refuses
      // aliases to unknown anchors.
      fail(fmt::format("yaml: line {}: anchor value contains itself", mark.line + 1));
      return;
    }
    attach(it->second);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    auto n = newNode(YNode::Kind::kScalar, mark);
    if (!n) return;
    n->tag = tag;
    n->value = value;
    finish(std::move(n), anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(YNode::Kind::kSequence, mark, tag, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(YNode::Kind::kMapping, mark, tag, anchor);
  }
  void OnMapEnd() override { close(); }

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  YNodePtr root() const { return root_; }
  size_t count() const { return count_; }

 private:
  struct Open {
    std::shared_ptr<YNode> node;
    YAML::anchor_t anchor;
  };

  std::shared_ptr<YNode> newNode(YNode::Kind kind, const YAML::Mark& mark) {
    if (failed()) return nullptr;
    auto n = std::make_shared<YNode>();
    n->kind = kind;
    n->line = mark.line + 1;
    ++count_;
    return n;
  }

  void open(YNode::Kind kind, const YAML::Mark& mark, const std::string& tag,
            YAML::anchor_t anchor) {
    if (failed()) return;
    if (static_cast<int>(stack_.size()) >= kMaxYAMLDepth) {
      // Thrown, not recorded, so that yaml-cpp's recursion unwinds here instead of going on.
      throw TooDeep{mark.line + 1};
    }
    auto n = newNode(kind, mark);
    n->tag = tag;
    stack_.push_back(Open{std::move(n), anchor});
  }

  void close() {
    if (failed() || stack_.empty()) return;
    Open top = std::move(stack_.back());
    stack_.pop_back();
    finish(std::move(top.node), top.anchor);
  }

  void finish(std::shared_ptr<YNode> n, YAML::anchor_t anchor) {
    if (failed() || !n) return;
    // Anchors are registered only once their node is complete, so an alias can never point at
    // one of its own ancestors: the tree stays acyclic.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = n;
    attach(std::move(n));
  }

  void attach(YNodePtr n) {
    if (stack_.empty()) {
      if (!root_) root_ = std::move(n);
      return;
    }
    stack_.back().node->items.push_back(std::move(n));
  }

  void fail(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
  }

  std::vector<Open> stack_;
  std::unordered_map<YAML::anchor_t, YNodePtr> anchors_;
  YNodePtr root_;
  std::string error_;
  size_t count_ = 0;
};

bool plainScalarChar(char c) {
  return std::strchr("'\"!&*|>%?@`[]{}#", c) == nullptr;
}

// A double- or single-quoted scalar that closes at the end of `s`, or a plain scalar that
// starts with no indicator and holds no ": ".
bool simpleValue(std::string_view s) {
  if (s.empty()) return false;
  if (s.front() == '"' || s.front() == '\'') {
    const char q = s.front();
    for (size_t i = 1; i < s.size(); ++i) {
      if (q == '"' && s[i] == '\\') {
        ++i;
      } else if (s[i] == q) {
        if (q == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
          ++i;
        } else {
          return i + 1 == s.size();
        }
      }
    }
    return false;
  }
  if (s.front() == '-' || s.front() == ':' || s.front() == ',') return false;
  for (const char c : s) {
    if (!plainScalarChar(c)) return false;
  }
  return s.find(": ") == std::string_view::npos && !s.ends_with(':');
}

// Text a document-end marker can follow without changing what the document holds: it ends in a
// line break (without one, a block scalar's last line would gain one), yaml-cpp reads it byte
// for byte (valid UTF-8 without a byte-order mark; no control bytes, some of which it takes for
// the end of its stream), and its last line with content is a whole "key: value" or "- value"
// (a property or key left dangling at the end reads differently before a marker).
bool takesEndMarker(std::string_view text) {
  if (!text.ends_with('\n') || text.starts_with("\xEF\xBB\xBF") || !base::ValidUTF8(text)) {
    return false;
  }
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  std::string_view line;
  for (std::string_view rest = text.substr(0, text.size() - 1); line.empty();) {
    if (rest.empty()) return false;
    const size_t nl = rest.rfind('\n');
    line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    if (const size_t hash = line.find(" #"); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with('#')) line = {};
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
  }
  while (line.starts_with("- ")) {
    line.remove_prefix(2);
    while (line.starts_with(' ')) line.remove_prefix(1);
  }
  if (const size_t colon = line.find(": "); colon != std::string_view::npos) {
    const std::string_view key = line.substr(0, colon);
    if (key.empty()) return false;
    for (const char c : key) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') {
        return false;
      }
    }
    line = line.substr(colon + 2);
    while (line.starts_with(' ')) line.remove_prefix(1);
  }
  return simpleValue(line);
}

// Parses the first document of `text` into a tree.
base::Result<TreeBuilder> parseOnce(const std::string& text, bool& found) {
  TreeBuilder builder;
  try {
    std::istringstream in{text};
    YAML::Parser parser(in);
    found = parser.HandleNextDocument(builder);
  } catch (const TooDeep& e) {
    return base::Fail("yaml: line {}: exceeded max depth of {}", e.line, kMaxYAMLDepth);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return base::Fail("yaml: {}", e.msg);
    return base::Fail("yaml: line {}: {}", e.mark.line + 1, e.msg);
  } catch (const std::exception& e) {
    return base::Fail("yaml: {}", e.what());
  }
  if (builder.failed()) return base::Fail(base::Error(builder.error()));
  return builder;
}

ParsedDocument documentOf(const TreeBuilder& builder) {
  ParsedDocument doc;
  doc.root = builder.root();
  doc.node_count = builder.count();
  if (!doc.root) {
    auto n = std::make_shared<YNode>();
    n->tag = "!!null";
    doc.root = std::move(n);
  }
  return doc;
}

}  // namespace

base::Result<ParsedDocument> ParseFirstDocument(std::string_view text, bool two_parses) {
  if (int line = lineBeyondDepth(text, kMaxYAMLDepth); line > 0) {
    return base::Fail("yaml: line {}: exceeded max depth of {}", line, kMaxYAMLDepth);
  }
  // yaml-cpp accepts a quoted scalar left open at the end of the input once a line break
  // follows, swallowing the rest of the file (and a few other things left open at the end). A
  // document-end marker after the text makes it refuse them; any valid document is unaffected
  // since only the first one is read. Where the marker cannot change the document, one parse of
  // the text with the marker does both; whatever it refuses goes through the two parses again,
  // so that errors name what the text itself says.
  bool found = false;
  if (!two_parses && takesEndMarker(text)) {
    auto once = parseOnce(std::string(text) + "...\n", found);
    // A text with no document reads as an empty one with the marker: that goes the long way.
    if (once && found && once->root() && !once->root()->IsNull()) return documentOf(*once);
  }
  auto plain = parseOnce(std::string(text), found);
  if (!plain) return base::Fail(std::move(plain.error()));
  if (!found) return base::Fail(base::Error("EOF"));
  try {
    std::istringstream in{std::string(text) + "\n...\n"};
    YAML::Parser parser(in);
    TreeBuilder ignored;
    parser.HandleNextDocument(ignored);
  } catch (...) {
    int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    if (!text.empty() && text.back() != '\n') ++lines;
    return base::Fail("yaml: line {}: found unexpected end of stream", std::max(lines, 1));
  }
  return documentOf(*plain);
}

}  // namespace halyx::config::detail
