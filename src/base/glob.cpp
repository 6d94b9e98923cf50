/*
 * Compiles a shell-style pattern into chunks and matches whole names against them. Compile cuts
 * the pattern at each star outside a class and turns the text between stars into literal,
 * single-character and class tokens, refusing malformed syntax on the way. Match then walks the
 * chunks from left to right, handing the part of the name left over by one chunk to the next, and
 * lets a star skip bytes up to the next slash. No earlier chunk is revisited once it has matched,
 * so there is no deep backtracking.
 */
#include "base/glob.h"

#include "base/internal.h"

namespace halyx::base {

namespace {

// An invalid byte reads as U+FFFD one byte wide, as Go's decoder has it, so negated classes and
// "?" step over it like any other character.
struct Rune {
  char32_t r;
  size_t width;
};

Rune decode(std::string_view s) {
  DecodedRune d = DecodeRune(s);
  if (d.rune < 0) return {0xFFFD, 1};
  return {static_cast<char32_t>(d.rune), static_cast<size_t>(d.width)};
}

// Splits off the leading stars and the chunk up to the next star outside a class.
void scanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  // A run of stars collapses into one flag, so "**" means the same as "*".
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  // A star inside brackets is an ordinary character: "a[*]b*c" gives the chunk "a[*]b" and leaves
  // "*c" for the next call.
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      // The escaped character is stepped over so that it cannot open a class or end the chunk. A
      // lone trailing backslash stays in the chunk for Compile to refuse.
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// One class bound: an optional backslash, then one valid rune, and something must follow.
bool getEsc(std::string_view& chunk, char32_t& r) {
  // An unescaped "-" or "]" cannot be a bound, which is what makes "[]" and "[a-]" malformed.
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  DecodedRune d = DecodeRune(chunk);
  if (d.rune < 0) return false;
  r = static_cast<char32_t>(d.rune);
  chunk.remove_prefix(static_cast<size_t>(d.width));
  // Success promises at least one more byte, so Compile may look at text[0] after a bound without
  // testing for the end.
  return !chunk.empty();
}

}  // namespace

Result<Glob> Glob::Compile(std::string_view pattern) {
  Glob g;
  while (!pattern.empty()) {
    Chunk c;
    std::string_view text;
    scanChunk(pattern, c.star, text);
    while (!text.empty()) {
      char ch = text[0];
      if (ch == '[') {
        Token t(Token::kClass);
        text.remove_prefix(1);
        if (!text.empty() && text[0] == '^') {
          t.negated = true;
          text.remove_prefix(1);
        }
        for (;;) {
          // The bracket closes the class once it holds a range; before that it falls through to
          // getEsc, which rejects it.
          if (!text.empty() && text[0] == ']' && !t.ranges.empty()) {
            text.remove_prefix(1);
            break;
          }
          Range r{};
          if (!getEsc(text, r.lo)) return Fail(Error(ErrBadPattern));
          r.hi = r.lo;
          if (text[0] == '-') {
            text.remove_prefix(1);
            if (!getEsc(text, r.hi)) return Fail(Error(ErrBadPattern));
          }
          t.ranges.push_back(r);
        }
        c.tokens.push_back(std::move(t));
        continue;
      }
      if (ch == '?') {
        c.tokens.push_back(Token(Token::kAny));
        text.remove_prefix(1);
        continue;
      }
      if (ch == '\\') {
        text.remove_prefix(1);
        if (text.empty()) return Fail(Error(ErrBadPattern));
        ch = text[0];
      }
      // Neighbouring literal bytes, escaped ones included, share one token: "a\*b" becomes the
      // single literal "a*b".
      if (c.tokens.empty() || c.tokens.back().kind != Token::kLiteral) {
        c.tokens.push_back(Token(Token::kLiteral));
      }
      c.tokens.back().literal.push_back(ch);
      text.remove_prefix(1);
    }
    g.chunks_.push_back(std::move(c));
  }
  return g;
}

bool Glob::matchChunk(const Chunk& chunk, std::string_view s, std::string_view& rest) {
  for (const Token& t : chunk.tokens) {
    // Every token uses up at least one byte, so an exhausted name fails here, and the s[0] reads
    // below are in bounds.
    if (s.empty()) return false;
    switch (t.kind) {
      case Token::kLiteral:
        if (!s.starts_with(t.literal)) return false;
        s.remove_prefix(t.literal.size());
        break;
      case Token::kAny: {
        if (s[0] == '/') return false;
        s.remove_prefix(decode(s).width);
        break;
      }
      case Token::kClass: {
        Rune d = decode(s);
        s.remove_prefix(d.width);
        bool match = false;
        for (const Range& r : t.ranges) {
          if (r.lo <= d.r && d.r <= r.hi) {
            match = true;
            break;
          }
        }
        // Fails when a plain class did not contain the character or a negated one did.
        if (match == t.negated) return false;
        break;
      }
    }
  }
  rest = s;
  return true;
}

bool Glob::Match(std::string_view name) const {
  for (size_t ci = 0; ci < chunks_.size(); ++ci) {
    const Chunk& c = chunks_[ci];
    const bool last = ci + 1 == chunks_.size();
    // A star without tokens comes from the end of the pattern, so it takes the whole remainder
    // provided no slash is in it.
    if (c.star && c.tokens.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t;
    // The last chunk must use up the name; an earlier one takes its first match.
    if (matchChunk(c, name, t) && (t.empty() || !last)) {
      name = t;
      continue;
    }
    bool found = false;
    if (c.star) {
      // The star covers i + 1 bytes here, since covering none was tried above. For "a*c" on
      // "abcc", the chunk "c" first fits at "cc" but leaves "c" over, so the search goes on and
      // succeeds at the final "c".
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        if (matchChunk(c, name.substr(i + 1), t)) {
          if (last && !t.empty()) continue;
          name = t;
          found = true;
          break;
        }
      }
    }
    if (!found) return false;
  }
  // An empty pattern has no chunks and so matches just the empty name.
  return name.empty();
}

bool GlobMatch(std::string_view pattern, std::string_view name) {
  auto g = Glob::Compile(pattern);
  return g && g->Match(name);
}

}  // namespace halyx::base
