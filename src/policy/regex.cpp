/*
 * Compiles patterns with RE2 and rewrites text by templates. A pattern passes through
 * CompileRegex, which turns a parse failure into a returned error; AnchorToolRegex only edits
 * pattern text, so it has to run before compiling. A Template is parsed once into pieces, literal
 * text followed by an optional group index, and those indexes hold for the expression it was built
 * with. ReplaceAll must therefore get that same expression; it walks the matches and has
 * Template::Expand append the pieces for each one it replaces.
 */
#include "policy/regex.h"

#include <locale.h>
#include <wctype.h>

#include <re2/re2.h>

#include "policy/utf8.h"

namespace halyx::policy {

namespace {

// Go's wording for each parse failure, so messages match what operators see from other tools.
const char* goErrorText(re2::RE2::ErrorCode code) {
  switch (code) {
    case re2::RE2::ErrorBadEscape: return "invalid escape sequence";
    case re2::RE2::ErrorBadCharClass: return "invalid character class";
    case re2::RE2::ErrorBadCharRange: return "invalid character class range";
    case re2::RE2::ErrorMissingBracket: return "missing closing ]";
    case re2::RE2::ErrorMissingParen: return "missing closing )";
    case re2::RE2::ErrorUnexpectedParen: return "unexpected )";
    case re2::RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case re2::RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case re2::RE2::ErrorRepeatSize: return "invalid repeat count";
    case re2::RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case re2::RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case re2::RE2::ErrorBadUTF8: return "invalid UTF-8";
    case re2::RE2::ErrorBadNamedCapture: return "invalid named capture";
    case re2::RE2::ErrorPatternTooLarge: return "expression too large";
    default: return "regexp/syntax: internal error";
  }
}

// Letters and digits of any script, as Go's unicode.IsLetter / IsDigit see them.
bool isNameRune(char32_t r) {
  if (r < 0x80) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '_';
  }
  // The locale is created once, on the first non-ASCII rune, and kept for the life of the process.
  // If the system cannot supply it, names are limited to the ASCII set above.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return loc != locale_t{} && iswalnum_l(static_cast<wint_t>(r), loc);
}

}  // namespace

base::Result<std::shared_ptr<const re2::RE2>> CompileRegex(std::string_view pattern) {
  re2::RE2::Options opts;
  // The failure goes back to the caller as a value, so RE2 must not also write it to its own log.
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) {
    return base::Fail("error parsing regexp: {}: `{}`", goErrorText(re->error_code()),
                      re->error_arg());
  }
  return re;
}

std::string AnchorToolRegex(std::string_view p) {
  const bool head = p.starts_with('^');
  const bool tail = p.ends_with('$');
  // The group is needed because alternation binds loosest: "read|write" becomes
  // "^(?:read|write)$", while "^read|write$" would also accept "readme". An empty pattern gives
  // "^(?:)$", which matches just the empty name.
  if (!head && !tail) return fmt::format("^(?:{})$", p);
  std::string out;
  if (!head) out.push_back('^');
  out.append(p);
  if (!tail) out.push_back('$');
  return out;
}

Template::Template(const re2::RE2& re, std::string_view t) {
  Piece cur;
  // Closes the current piece: the literal gathered so far comes out first, then the group's text.
  // With group -1 the literal stands alone. cur is reset because its string has been moved from.
  auto flush = [&](int group) {
    cur.group = group;
    if (group > max_group_) max_group_ = group;
    pieces_.push_back(std::move(cur));
    cur = Piece{};
  };
  while (!t.empty()) {
    size_t dollar = t.find('$');
    if (dollar == std::string_view::npos) break;
    cur.literal.append(t.substr(0, dollar));
    t.remove_prefix(dollar + 1);
    if (!t.empty() && t[0] == '$') {
      cur.literal.push_back('$');
      t.remove_prefix(1);
      continue;
    }
    // Extract a name: optional braces around a run of letters, digits and underscores.
    std::string_view s = t;
    const bool brace = !s.empty() && s[0] == '{';
    if (brace) s.remove_prefix(1);
    size_t i = 0;
    while (i < s.size()) {
      internal::Rune d = internal::DecodeRune(s.substr(i));
      // An invalid byte and a real U+FFFD decode to the same rune; the width of 1 tells the
      // invalid byte apart, and it ends the name.
      if (!isNameRune(d.r) || (d.r == 0xFFFD && d.width == 1)) break;
      i += d.width;
    }
    // Here t still starts just after the dollar, so the brace and what follows are scanned again
    // as plain text: "${a" comes out as "$" and then "{a".
    if (i == 0 || (brace && (i >= s.size() || s[i] != '}'))) {
      cur.literal.push_back('$');  // malformed: the dollar stays as text
      continue;
    }
    std::string_view name = s.substr(0, i);
    t = s.substr(brace ? i + 1 : i);
    int num = 0;
    for (char c : name) {
      // A character that is not a digit makes the whole name a non-number. The bound is tested
      // before multiplying, so num stays at or below 999999999 and cannot overflow an int; a tenth
      // digit ends the attempt.
      if (c < '0' || c > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    // "$0" is the whole match, but "$01" is looked up as a group named "01".
    if (name.size() > 1 && name[0] == '0') num = -1;
    if (num < 0) {
      const auto& named = re.NamedCapturingGroups();
      auto it = named.find(std::string(name));
      num = it == named.end() ? -1 : it->second;
    }
    // A number past the last group is dropped here, which also keeps max_group_, and so the arrays
    // ReplaceAll sizes from it, within what the expression has.
    if (num > re.NumberOfCapturingGroups()) num = -1;
    flush(num);
  }
  cur.literal.append(t);
  if (!cur.literal.empty()) flush(-1);
}

void Template::Expand(std::string& out, const std::string_view* groups, int ngroups) const {
  for (const Piece& p : pieces_) {
    out.append(p.literal);
    // A group outside the supplied array or one that took no part in the match adds nothing; the
    // literal before it has already been written.
    if (p.group >= 0 && p.group < ngroups && groups[p.group].data() != nullptr) {
      out.append(groups[p.group]);
    }
  }
}

// Replacing "a*" with "x" in "baac" gives "xbxcx": the empty match at 0 is replaced, "aa" is
// replaced, the empty match at 3 touches the previous match and is skipped, and the one at 4, the
// end of the text, is replaced.
std::string ReplaceAll(const re2::RE2& re, std::string_view src, const Template& tmpl) {
  // Slot 0 is requested even when the template names no group, since the loop needs the bounds of
  // the whole match.
  const int n = std::max(1, tmpl.maxGroup() + 1);
  std::vector<re2::StringPiece> sub(n);
  std::vector<std::string_view> groups(n);
  const re2::StringPiece text(src.data(), src.size());
  std::string out;
  size_t lastMatchEnd = 0;
  size_t searchPos = 0;
  // Equality is allowed so that an empty match at the very end of the text is still found.
  while (searchPos <= src.size()) {
    // The whole text is passed with a start offset instead of a shortened view, so "^" and "\b"
    // judge the position by what really precedes it.
    if (!re.Match(text, searchPos, src.size(), re2::RE2::UNANCHORED, sub.data(), n)) break;
    const size_t a0 = static_cast<size_t>(sub[0].data() - src.data());
    const size_t a1 = a0 + sub[0].size();
    out.append(src.substr(lastMatchEnd, a0 - lastMatchEnd));
    // An empty match right after the previous match is not replaced again.
    if (a1 > lastMatchEnd || a0 == 0) {
      for (int i = 0; i < n; ++i) {
        groups[i] = sub[i].data() == nullptr ? std::string_view()
                                             : std::string_view(sub[i].data(), sub[i].size());
      }
      tmpl.Expand(out, groups.data(), n);
    }
    lastMatchEnd = a1;
    // Progress is judged from searchPos. An empty match there steps over one whole rune, so the
    // next search does not start inside a multi-byte character; a match that reaches further
    // resumes at its end.
    const size_t width = internal::DecodeRune(src.substr(searchPos)).width;
    if (searchPos + width > a1) {
      searchPos += width;
    } else if (searchPos + 1 > a1) {
      // At the end of the text the width is 0, so this step is what takes searchPos past the end
      // and stops the loop.
      ++searchPos;
    } else {
      searchPos = a1;
    }
  }
  out.append(src.substr(lastMatchEnd));
  return out;
}

}  // namespace halyx::policy
