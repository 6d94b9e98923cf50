/*
 * Declares typed flags, reads their values from an argument list and renders the help text.
 * Declaring a flag creates a record in formal_, keyed by name, and hands back a pointer into that
 * record. Parse then calls parseOne in a loop, which takes arguments off the front of a working
 * copy, converts them through set and notes each name in actual_; what is left becomes args_.
 * Flags must therefore be declared before Parse, and values read after it. Help text is built from
 * the default text saved at declaration, so parsing does not change it.
 */
#include "cmd/flags.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/files.h"
#include "base/quote.h"

namespace halyx::cmd {

namespace {

base::Error parseError() { return base::Error("parse error"); }
base::Error rangeError() { return base::Error("value out of range"); }

// Setting bit 0x20 turns 'X' (0x58) into 'x' (0x78) and leaves lowercase letters alone. It also
// changes some non-letters, but none of them lands in 'a' to 'z', so the range checks on its
// result accept only letters.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  // Holds the class of the previous character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. So "0x_1f" passes, while "_1", "1__0" and "1_"
  // fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

base::Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return base::Fail(parseError());
}

// The base comes from the prefix: "0x1f" is 31, "0b11" is 3, and a bare leading zero means octal,
// so "010" is 8 and "08" is a parse error. The magnitude is built unsigned and the sign applied
// last.
base::Result<int64_t> parseInt(std::string_view s0) {
  std::string_view s = s0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return base::Fail(parseError());
  // Kept with its prefix because underscoreOK must see it: "0x_1" is valid, but the "_1" left
  // after stripping would not be.
  const std::string_view digits_with_prefix = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    // At least one character must follow the prefix. A bare "0x" drops to the octal branch, where
    // 'x' is too large a digit and gives a parse error. A lone "0" also goes there, leaves no
    // digits and yields 0.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The smallest n for which n * base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162, so the multiplication below cannot wrap.
  const uint64_t cutoff = UINT64_MAX / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<uint64_t>(lower(c) - 'a' + 10);
    } else {
      return base::Fail(parseError());
    }
    if (d >= base) return base::Fail(parseError());
    if (n >= cutoff) return base::Fail(rangeError());
    n *= base;
    const uint64_t n1 = n + d;
    // The addition can still wrap: 18446744073709551610 + 6 becomes 0, which is less than n.
    if (n1 < n) return base::Fail(rangeError());
    n = n1;
  }
  if (underscores && !underscoreOK(digits_with_prefix)) return base::Fail(parseError());
  // The negative side reaches one further than the positive: "-9223372036854775808" is accepted,
  // while the same digits without the sign are out of range.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (!neg && n >= kLimit) return base::Fail(rangeError());
  if (neg && n > kLimit) return base::Fail(rangeError());
  if (neg) return static_cast<int64_t>(0 - n);
  return static_cast<int64_t>(n);
}

// Both hooks are set in either mode, but they are called only when the mode is kExiting.
FlagSet::FlagSet(std::string name, Mode mode)
    : name_(std::move(name)),
      mode_(mode),
      out_([](std::string_view s) { (void)base::WriteAll(2, s); }),
      exit_([](int code) { std::exit(code); }) {}

FlagSet silentFlagSet(std::string name) { return FlagSet(std::move(name), FlagSet::Mode::kSilent); }
FlagSet exitingFlagSet(std::string name) {
  return FlagSet(std::move(name), FlagSet::Mode::kExiting);
}

FlagSet::Flag& FlagSet::define(std::string_view name, std::string_view usage, Kind kind) {
  if (formal_.contains(name)) {
    std::fprintf(stderr, "%s flag redefined: %.*s\n", name_.c_str(), static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  // Each flag has its own heap allocation, so the address handed to the caller survives later
  // declarations and a move of the set.
  auto f = std::make_unique<Flag>();
  f->name = std::string(name);
  f->usage = std::string(usage);
  f->kind = kind;
  Flag& ref = *f;
  formal_.emplace(std::string(name), std::move(f));
  return ref;
}

bool* FlagSet::Bool(std::string_view name, bool def, std::string_view usage) {
  Flag& f = define(name, usage, Kind::kBool);
  f.b = def;
  f.def_text = def ? "true" : "false";
  return &f.b;
}

std::string* FlagSet::String(std::string_view name, std::string_view def, std::string_view usage,
                             Value value) {
  Flag& f = define(name, usage, Kind::kString);
  f.value = value;
  f.s = std::string(def);
  f.def_text = std::string(def);
  return &f.s;
}

int64_t* FlagSet::Int(std::string_view name, int64_t def, std::string_view usage) {
  Flag& f = define(name, usage, Kind::kInt);
  f.i = def;
  f.def_text = std::to_string(def);
  return &f.i;
}

base::Duration* FlagSet::Duration(std::string_view name, base::Duration def,
                                  std::string_view usage) {
  Flag& f = define(name, usage, Kind::kDuration);
  f.d = def;
  f.def_text = base::FormatDuration(def);
  return &f.d;
}

std::vector<std::string>* FlagSet::Strings(std::string_view name, std::string_view usage,
                                           Value value) {
  Flag& f = define(name, usage, Kind::kStrings);
  f.value = value;
  return &f.list;
}

// A name declared with another kind aborts just like an unknown one, since the caller would
// otherwise get a pointer to a field that parsing never fills.
const FlagSet::Flag& FlagSet::lookup(std::string_view name, Kind kind) const {
  auto it = formal_.find(name);
  if (it == formal_.end() || it->second->kind != kind) {
    std::fprintf(stderr, "%s flag read before it was declared: %.*s\n", name_.c_str(),
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return *it->second;
}

const bool* FlagSet::BoolFlag(std::string_view name) const {
  return &lookup(name, Kind::kBool).b;
}
const std::string* FlagSet::StringFlag(std::string_view name) const {
  return &lookup(name, Kind::kString).s;
}
const int64_t* FlagSet::IntFlag(std::string_view name) const {
  return &lookup(name, Kind::kInt).i;
}
const base::Duration* FlagSet::DurationFlag(std::string_view name) const {
  return &lookup(name, Kind::kDuration).d;
}
const std::vector<std::string>* FlagSet::StringsFlag(std::string_view name) const {
  return &lookup(name, Kind::kStrings).list;
}

// A backquoted word in the usage text names the value: "read `path` first" gives type "path" and
// usage "read path first". With no closing backquote the text stays as it is and the type follows
// from the kind.
FlagSet::Info FlagSet::describe(const Flag& f) {
  Info info;
  info.name = f.name;
  info.file = f.value == Value::kFile;
  info.usage = f.usage;
  bool quoted_name = false;
  if (auto i = info.usage.find('`'); i != std::string::npos) {
    if (auto j = info.usage.find('`', i + 1); j != std::string::npos) {
      info.type = info.usage.substr(i + 1, j - i - 1);
      info.usage = info.usage.substr(0, i) + info.type + info.usage.substr(j + 1);
      quoted_name = true;
    }
  }
  if (!quoted_name) {
    switch (f.kind) {
      case Kind::kBool: info.type = ""; break;
      case Kind::kString:
      case Kind::kStrings: info.type = "string"; break;
      case Kind::kInt: info.type = "int"; break;
      case Kind::kDuration: info.type = "duration"; break;
    }
  }
  // Zero defaults are recognized by their saved text. Strings flags never store one, so they
  // always count as zero.
  bool zero = false;
  switch (f.kind) {
    case Kind::kBool: zero = f.def_text == "false"; break;
    case Kind::kString:
    case Kind::kStrings: zero = f.def_text.empty(); break;
    case Kind::kInt: zero = f.def_text == "0"; break;
    case Kind::kDuration: zero = f.def_text == "0s"; break;
  }
  if (!zero) info.default_text = f.kind == Kind::kString ? base::Quote(f.def_text) : f.def_text;
  return info;
}

std::vector<FlagSet::Info> FlagSet::Flags() const {
  std::vector<Info> out;
  out.reserve(formal_.size());
  for (const auto& [name, f] : formal_) out.push_back(describe(*f));
  return out;
}

// Scalar kinds are overwritten, so the last occurrence on the command line wins, while kStrings
// appends. A value that fails to convert leaves the field unchanged.
base::Status FlagSet::set(Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::kBool: {
      auto v = parseBool(value);
      if (!v) return base::Fail(v.error());
      f.b = *v;
      return {};
    }
    case Kind::kString:
      f.s = std::string(value);
      return {};
    case Kind::kStrings:
      f.list.emplace_back(value);
      return {};
    case Kind::kInt: {
      auto v = parseInt(value);
      if (!v) return base::Fail(v.error());
      f.i = *v;
      return {};
    }
    case Kind::kDuration: {
      auto v = base::ParseDuration(value);
      if (!v) return base::Fail(parseError());
      f.d = *v;
      return {};
    }
  }
  return {};
}

// Returns the error it was given so that callers can report and return in one expression. The help
// request bypasses it, and so prints the summary without an error line.
base::Error FlagSet::fail(base::Error err) {
  if (mode_ == Mode::kExiting) out_(err.message() + "\n");
  return err;
}

base::Result<bool> FlagSet::parseOne(std::vector<std::string>& rest) {
  if (rest.empty()) return false;
  // A copy, because name and value are views into this text and the erase below would leave them
  // dangling.
  const std::string s = rest.front();
  // A lone "-" is too short to be a flag, so it stays in rest as a positional argument.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {
      // The "--" terminator is dropped, so it does not show up among the positional arguments.
      rest.erase(rest.begin());
      return false;
    }
  }
  std::string_view name = std::string_view(s).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return base::Fail(fail(base::Error(fmt::format("bad flag syntax: {}", s))));
  }
  rest.erase(rest.begin());
  bool has_value = false;
  std::string_view value;
  // Splits at the first '=' only: "-o=a=b" gives name "o" and value "a=b". "-o=" supplies an empty
  // value, which differs from supplying none.
  if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name = name.substr(0, eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the name is not declared, so a command may define its own "h" or "help"
    // flag.
    if (name == "help" || name == "h") return base::Fail(base::Error(ErrHelp));
    return base::Fail(
        fail(base::Error(fmt::format("flag provided but not defined: -{}", name))));
  }
  Flag& f = *it->second;
  if (f.kind == Kind::kBool) {
    if (has_value) {
      if (auto st = set(f, value); !st) {
        return base::Fail(fail(base::Error(fmt::format("invalid boolean value {} for -{}: {}",
                                                       base::Quote(value), name,
                                                       st.error().message()))));
      }
    } else {
      // The next argument is not consumed: in "-v false", "false" becomes the first positional
      // argument and ends the parse.
      f.b = true;
    }
  } else {
    // Declared outside the block below because value refers to it until set has run. The next
    // argument is taken even if it starts with a dash, so "-n -5" gives -5.
    std::string next;
    if (!has_value && !rest.empty()) {
      next = rest.front();
      rest.erase(rest.begin());
      value = next;
      has_value = true;
    }
    if (!has_value) {
      return base::Fail(fail(base::Error(fmt::format("flag needs an argument: -{}", name))));
    }
    if (auto st = set(f, value); !st) {
      return base::Fail(fail(base::Error(fmt::format("invalid value {} for flag -{}: {}",
                                                     base::Quote(value), name,
                                                     st.error().message()))));
    }
  }
  // Runs only after the value was accepted, so WasSet stays false for a flag whose only value was
  // rejected.
  actual_.insert(std::string(name));
  return true;
}

base::Status FlagSet::Parse(std::span<const std::string> args) {
  std::vector<std::string> rest(args.begin(), args.end());
  for (;;) {
    auto seen = parseOne(rest);
    // Three outcomes: true means a flag was consumed, false that the flags have ended, and an
    // error that parsing failed.
    if (seen && *seen) continue;
    if (seen) break;
    if (mode_ == Mode::kExiting) {
      out_(Usage());
      exit_(base::Is(seen.error(), ErrHelp) ? 0 : 2);
    }
    // Reached in silent mode, or when a replaced exit hook returns. Flags handled before the error
    // keep their new values.
    args_ = std::move(rest);
    return base::Fail(seen.error());
  }
  args_ = std::move(rest);
  return {};
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : formal_) {
    const Info info = describe(*f);
    // Two spaces, a dash and one letter make exactly 4 characters, the limit tested below. "  -n
    // int" is longer, so its help moves to the next line.
    std::string line = "  -" + name;
    if (!info.type.empty()) line += " " + info.type;
    // One-letter booleans keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Line breaks inside the usage text get the same indent, so the following lines stay aligned
    // under the first.
    for (char c : info.usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    if (!info.default_text.empty()) line += " (default " + info.default_text + ")";
    out += line;
    out += '\n';
  }
  return out;
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
  return out + Defaults();
}

}  // namespace halyx::cmd
