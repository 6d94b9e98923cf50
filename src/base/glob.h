// Shell-style patterns over a whole name: "*" is any run of characters other than "/", "?" one
// such character, "[...]" a class ("[^...]" negated, "a-z" ranges), "\" escapes the next
// character. Matching follows Go's path.Match, chunk by chunk, so results agree with patterns
// operators have already tested elsewhere. Configuration checks and the policy engine share this
// one implementation, so a pattern that passes the check is one the engine can use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halyx::base {

inline const Sentinel ErrBadPattern{"syntax error in pattern"};

class Glob {
 public:
  // Fails with ErrBadPattern for a malformed pattern (an unterminated or empty class, a bad
  // range, a trailing backslash, invalid UTF-8 inside a class).
  static Result<Glob> Compile(std::string_view pattern);

  bool Match(std::string_view name) const;

 private:
  struct Range {
    char32_t lo, hi;
  };
  struct Token {
    enum Kind : unsigned char { kLiteral, kAny, kClass };
    explicit Token(Kind k) : kind(k) {}
    Kind kind;
    bool negated = false;
    std::string literal;        // kLiteral: bytes compared as they are
    std::vector<Range> ranges;  // kClass
  };
  // A star (or none, for the first chunk) followed by tokens up to the next star.
  struct Chunk {
    bool star = false;
    std::vector<Token> tokens;
  };

  // On success returns true and sets rest to what follows the chunk's match at the start of s.
  static bool matchChunk(const Chunk& chunk, std::string_view s, std::string_view& rest);

  std::vector<Chunk> chunks_;
};

// Whole-name match of a pattern compiled on the spot; a malformed pattern matches nothing.
bool GlobMatch(std::string_view pattern, std::string_view name);

}  // namespace halyx::base
