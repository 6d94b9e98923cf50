// RE2 regular expressions with the behaviour operators expect from Go's regexp package: its error
// texts, whole-name anchoring for tool matchers, and ReplaceAll with "$1" / "${name}" templates.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace halyx::policy {

// Compiles pattern as written (UTF-8, leftmost-first, never logs). Errors read like Go's:
// "error parsing regexp: missing closing ): `(ab`".
base::Result<std::shared_ptr<const re2::RE2>> CompileRegex(std::string_view pattern);

// The form a tool regex is matched in: "^(?:p)$" when p has neither anchor, else the missing
// "^" and "$" added without grouping ("^read|write" becomes "^read|write$").
std::string AnchorToolRegex(std::string_view pattern);

// A replacement template, resolved against one expression's groups once: "$1", "${1}",
// "${name}" insert that group's text, "$$" a dollar sign; a bare reference takes the longest run
// of letters, digits and underscores as its name, so "$1x" names the group "1x"; a group that
// does not exist inserts nothing; a "$" not followed by a valid name stays as written.
class Template {
 public:
  Template(const re2::RE2& re, std::string_view text);

  // Appends the expansion for one match (groups[i] empty-data when group i did not take part).
  void Expand(std::string& out, const std::string_view* groups, int ngroups) const;
  // Highest group index referenced, -1 when none.
  int maxGroup() const { return max_group_; }

 private:
  struct Piece {
    std::string literal;
    int group = -1;  // -1: literal only; otherwise the group whose text follows the literal
  };
  std::vector<Piece> pieces_;
  int max_group_ = -1;
};

// Replaces every non-overlapping match of re in src with the expanded template, with Go's
// handling of empty matches (none right after a previous match; advance by one rune).
std::string ReplaceAll(const re2::RE2& re, std::string_view src, const Template& tmpl);

}  // namespace halyx::policy
