#include "config/yaml_tree.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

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
    last_scalar_pos_ = mark.pos;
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
  // Where the document's last scalar starts (or its properties); -1 when it has none.
  int last_scalar_pos() const { return last_scalar_pos_; }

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
  int last_scalar_pos_ = -1;
};

// A quoted scalar left open can only be the document's last scalar, since it runs to the end of
// the input. True when that scalar is plainly not one: it has no quote character from its start
// on, or it opens a quote that is closed again. Otherwise (a quote after properties, a byte-order
// mark shifting positions) the caller takes the slow check.
bool lastScalarClosed(std::string_view text, int pos) {
  if (pos < 0) return true;
  // yaml-cpp counts positions after decoding: only plain UTF-8 without a mark maps one to one.
  const std::string_view head = text.substr(0, 4);
  if (text.starts_with("\xEF\xBB\xBF") || head.find('\0') != std::string_view::npos ||
      (!text.empty() && static_cast<unsigned char>(text[0]) >= 0xFE)) {
    return false;
  }
  const auto start = static_cast<size_t>(pos);
  if (start >= text.size()) return false;
  const std::string_view rest = text.substr(start);
  const char q = rest[0];
  if (q != '"' && q != '\'') return rest.find_first_of("\"'") == std::string_view::npos;
  for (size_t i = 1; i < rest.size(); ++i) {
    if (q == '"' && rest[i] == '\\') {
      ++i;
    } else if (rest[i] == q) {
      if (q == '\'' && i + 1 < rest.size() && rest[i + 1] == '\'') {
        ++i;
      } else {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

base::Result<ParsedDocument> ParseFirstDocument(std::string_view text, bool always_check_end) {
  if (int line = lineBeyondDepth(text, kMaxYAMLDepth); line > 0) {
    return base::Fail("yaml: line {}: exceeded max depth of {}", line, kMaxYAMLDepth);
  }
  TreeBuilder builder;
  bool found = false;
  try {
    std::istringstream in{std::string(text)};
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
  if (!found) return base::Fail(base::Error("EOF"));
  // yaml-cpp accepts a quoted scalar left open at the end of the input once a line break
  // follows, swallowing the rest of the file. A document-end marker after the text makes it
  // refuse that; any valid document is unaffected since only the first one is read. The second
  // parse doubles the cost of a load, so it runs only when the cheap check cannot rule it out.
  if (always_check_end || !lastScalarClosed(text, builder.last_scalar_pos())) {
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
  }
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

}  // namespace halyx::config::detail
