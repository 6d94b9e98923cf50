/*
 * Writes JSON in Go's style and takes JSON text apart without building a tree. The Writer appends
 * to one buffer, using a stack of open containers and a pending-key flag to decide on commas and
 * indentation, so begin, key, value and end calls must come in document order. On the reading
 * side, text is validated first; the splitting code then relies on that and finds element
 * boundaries by scanning for quotes and brackets. Objects and arrays are split into views of the
 * caller's text, and strings are decoded separately from finding their ends.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/internal.h"

namespace halyx::base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

// Starts the new line itself, so callers call it before the item it positions, at two spaces per
// level.
void AppendIndent(std::string& out, size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

// Go's compacting copy of an encoded value: whitespace outside strings dropped and, with
// escape_html, "<", ">", "&", U+2028 and U+2029 inside strings escaped. With indent, the value is
// laid out as json.Indent does, its outermost level at depth `base`.
void AppendEncoded(std::string& out, std::string_view src, bool escape_html, bool indent, size_t base) {
  bool in_string = false;
  bool need_indent = false;
  size_t depth = base;
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (in_string) {
      // An escape is copied as a pair, so an escaped quote does not end the string and existing
      // escapes are not escaped again.
      if (c == '\\' && i + 1 < src.size()) {
        out += c;
        out += src[++i];
        continue;
      }
      if (c == '"') in_string = false;
      if (escape_html && (c == '<' || c == '>' || c == '&')) {
        out += "\\u00";
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[c & 0xF];
        continue;
      }
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9; the low half of the last byte
      // supplies the final digit, 8 or 9.
      if (escape_html && c == '\xE2' && i + 2 < src.size() && src[i + 1] == '\x80' &&
          (src[i + 2] == '\xA8' || src[i + 2] == '\xA9')) {
        out += "\\u202";
        out += kHex[src[i + 2] & 0xF];
        i += 2;
        continue;
      }
      out += c;
      continue;
    }
    if (IsBlank(c)) continue;
    // The line break after an opening bracket waits until a member shows up, so an empty container
    // stays on one line. For {"a":[]} at base 0, the quote triggers the break at depth 1, the
    // inner brackets stay together, and the last brace returns to depth 0.
    if (indent && need_indent && c != '}' && c != ']') {
      need_indent = false;
      AppendIndent(out, ++depth);
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        need_indent = true;
        break;
      case ',':
        out += c;
        if (indent) AppendIndent(out, depth);
        break;
      case ':':
        out += c;
        if (indent) out += ' ';
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty: stays "{}" or "[]"
        } else if (indent) {
          if (depth > base) --depth;  // unbalanced input must not underflow
          AppendIndent(out, depth);
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
}

// Accepts every event: the parser alone decides validity.
struct ValidatingHandler {
  // The largest size_t lifts the parser's own limits on element counts and string lengths, leaving
  // nesting depth as the limit set in Validate.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code&) { return true; }
  bool on_key_part(string_view, std::size_t, error_code&) { return true; }
  bool on_key(string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(int64_t, string_view, error_code&) { return true; }
  bool on_uint64(uint64_t, string_view, error_code&) { return true; }
  bool on_double(double, string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    // Remaining bytes are shown in hex, so the first byte of a multi-byte character appears as
    // '\xe2', for instance, and the message stays plain ASCII.
    default: return fmt::format("'\\x{:02x}'", c);
  }
}

int32_t Hex4(std::string_view s, size_t i);

// A copy of text in which every \u escape of an unpaired surrogate is \uFFFD: the same length, so
// offsets into the copy are offsets into text.
std::string PairSurrogates(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] != '\\') continue;
    if (out[i + 1] != 'u') {
      ++i;  // the escaped character, whatever it is
      continue;
    }
    const int32_t r = Hex4(out, i + 2);
    if (r >= 0xD800 && r < 0xDC00) {
      // A pair takes twelve characters, two escapes of six; the length test comes first so the
      // reads at i + 6 and i + 7 stay inside the text.
      const int32_t lo = i + 12 <= out.size() && out[i + 6] == '\\' && out[i + 7] == 'u'
                             ? Hex4(out, i + 8)
                             : -1;
      if (lo >= 0xDC00 && lo < 0xE000) {
        // Together with the loop's own increment this passes both escapes of a good pair.
        i += 11;
        continue;
      }
    }
    // Reached by a high surrogate without its partner and by a low one standing alone. The four
    // digits are replaced by four, which keeps the length.
    if (r >= 0xD800 && r < 0xE000) out.replace(i + 2, 4, "FFFD");
    i += 5;
  }
  return out;
}

Status Validate(std::string_view text);

// Boost.JSON refuses unpaired surrogate escapes, which JSON's grammar allows and which decoders
// replace with U+FFFD where they decode text; such input is validated with them replaced.
Status ValidateText(std::string_view text) {
  Status st = Validate(text);
  if (st || text.find("\\u") == std::string_view::npos) return st;
  const std::string paired = PairSurrogates(text);
  if (paired == text) return st;
  return Validate(paired);
}

Status Validate(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = 10000;  // as deep as Go's decoder goes
  opts.allow_invalid_utf8 = true;  // Go's decoder replaces such bytes instead of refusing them
  boost::json::basic_parser<ValidatingHandler> parser(opts);
  boost::json::error_code ec;
  // The false argument says no more input will follow, so a value cut short is an error. The
  // result is the count of characters consumed, which serves as the error position below.
  size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec) {
    // One value has been read; blanks may follow it, but any other character is refused by name.
    n = SkipBlanks(text, n);
    if (n == text.size()) return Ok();
    return Fail("invalid character {} after top-level value",
                QuoteChar(static_cast<unsigned char>(text[n])));
  }
  // The second test also protects text[n] in the last message, since an error may be reported at
  // the very end of the input.
  if (ec == boost::json::error::incomplete || n >= text.size()) {
    return Fail("unexpected end of JSON input");
  }
  if (ec == boost::json::error::too_deep) return Fail("exceeded max depth");
  return Fail("invalid character {} at offset {}", QuoteChar(static_cast<unsigned char>(text[n])), n);
}

// End of the string literal that opens at s[i].
size_t StringEnd(std::string_view s, size_t i) {
  // Starts past the opening quote and returns the index after the closing one. The character after
  // a backslash is skipped, so \" does not end the literal; an unclosed literal ends at the end of
  // the text.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// End of the (valid) value that starts at s[i].
size_t ValueEnd(std::string_view s, size_t i) {
  if (s[i] == '"') return StringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both bracket kinds, which is enough because validation has already paired
    // them. Strings are jumped over whole so that brackets inside them are not counted.
    size_t depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = StringEnd(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && !IsBlank(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int32_t Hex4(std::string_view s, size_t i) {
  // Too few characters or a non-hex digit gives -1, which lies outside every surrogate range, so
  // callers can range-test the result directly.
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int h = HexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// One character identifies the kind of a valid value. An opening brace would come out as "number",
// so the caller must rule out objects first.
const char* KindWord(char first) {
  switch (first) {
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  // Bytes from start to i are waiting to be copied unchanged. Each escape first flushes that run
  // and then moves start past the escaped input, so ordinary text is appended in whole stretches.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool safe = b >= 0x20 && b != '"' && b != '\\' &&
                  !(escape_html && (b == '<' || b == '>' || b == '&'));
      if (safe) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    auto [rune, width] = DecodeRune(s.substr(i));
    // Just one byte is given up for invalid UTF-8, so decoding resumes at the next byte and a
    // valid character right after it survives.
    if (rune < 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // These two separators are escaped whatever escape_html says, unlike the angle brackets and
    // the ampersand above.
    if (rune == 0x2028 || rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out += kHex[rune & 0xF];
      i += static_cast<size_t>(width);
      start = i;
      continue;
    }
    i += static_cast<size_t>(width);
  }
  out.append(s.substr(start));
  out += '"';
}

void AppendFloat(std::string& out, double v) {
  char buf[64];
  double abs = std::fabs(v);
  // Zero is kept out of exponent form. Within these limits the fixed form stays short enough for
  // buf: 1e20 is written out in full, while 1e21 becomes "1e+21".
  bool exp_form = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  // Without a precision argument, to_chars gives the fewest digits that read back as the same
  // double.
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // "e-07" becomes "e-7", as Go writes it.
  if (exp_form && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

Writer::Writer(Options opts) : opts_(opts) {}

void Writer::Newline() { AppendIndent(out_, stack_.size()); }

// Runs before each key and value to place separators. A value right after its key needs none,
// because the key already took the comma and line break; otherwise a comma goes before every item
// but the container's first. At the top level nothing is added.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  if (opts_.indent) Newline();
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back(Frame{false, true});
  return *this;
}

Writer& Writer::EndObject() {
  if (stack_.empty()) return *this;  // unbalanced call: nothing to close
  bool empty = stack_.back().empty;
  stack_.pop_back();
  // The frame is popped first, so the closing brace lines up with the line that opened the object.
  // An empty object gets no line break and stays "{}".
  if (!empty && opts_.indent) Newline();
  out_ += '}';
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back(Frame{true, true});
  return *this;
}

Writer& Writer::EndArray() {
  if (stack_.empty()) return *this;  // unbalanced call: nothing to close
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && opts_.indent) Newline();
  out_ += ']';
  return *this;
}

Writer& Writer::Key(std::string_view name) {
  BeforeValue();
  AppendString(out_, name, opts_.escape_html);
  out_ += opts_.indent ? ": " : ":";
  // Tells the next BeforeValue that this member's separator is already written. Without it a comma
  // would land between the key and its value.
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s, opts_.escape_html);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}

Writer& Writer::Float(double v) {
  BeforeValue();
  AppendFloat(out_, v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view encoded) {
  BeforeValue();
  size_t first = SkipBlanks(encoded, 0);
  if (first == encoded.size()) {
    out_ += "null";  // an empty raw value is written as null, as Go does for a nil RawMessage
    return *this;
  }
  // Passing the current nesting depth as the base makes the inner lines of the inserted value
  // continue the surrounding indentation.
  AppendEncoded(out_, encoded, opts_.escape_html, opts_.indent, stack_.size());
  return *this;
}

// Walks the tree recursively through the writer's own calls, so commas, escaping and indentation
// match hand-written output. The sort_keys choice is passed down to every nested object.
Writer& Writer::Value(const boost::json::value& v, bool sort_keys) {
  switch (v.kind()) {
    case boost::json::kind::null: return Null();
    case boost::json::kind::bool_: return Bool(v.get_bool());
    case boost::json::kind::int64: return Int(v.get_int64());
    case boost::json::kind::uint64: return Uint(v.get_uint64());
    case boost::json::kind::double_: return Float(v.get_double());
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return String(std::string_view(s.data(), s.size()));
    }
    case boost::json::kind::array:
      BeginArray();
      for (const auto& e : v.get_array()) Value(e, sort_keys);
      return EndArray();
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      BeginObject();
      if (sort_keys) {
        // Sorting pointers leaves the const object untouched and copies no values. Keys compare
        // byte by byte, so "B" comes before "a".
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(obj.size());
        for (const auto& kv : obj) members.push_back(&kv);
        std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
          return std::string_view(a->key().data(), a->key().size()) <
                 std::string_view(b->key().data(), b->key().size());
        });
        for (const auto* kv : members) {
          Key(std::string_view(kv->key().data(), kv->key().size()));
          Value(kv->value(), sort_keys);
        }
      } else {
        for (const auto& kv : obj) {
          Key(std::string_view(kv.key().data(), kv.key().size()));
          Value(kv.value(), sort_keys);
        }
      }
      return EndObject();
    }
  }
  return *this;
}

Result<RawObject> RawObject::Parse(std::string_view text) {
  // Validation has to come first, because ParseValidated indexes into the text without bounds
  // checks.
  if (auto st = ValidateText(text); !st) return std::unexpected(st.error());
  return ParseValidated(text);
}

// Requires text that has already passed validation; empty or cut-off text would be read past its
// end. Members keep their order in the text, and duplicates are all stored. Each raw value is a
// view into text, so the caller's buffer must outlive the object.
Result<RawObject> RawObject::ParseValidated(std::string_view text) {
  size_t i = SkipBlanks(text, 0);
  if (text[i] != '{') return Fail("json: cannot unmarshal {} into object", KindWord(text[i]));
  RawObject obj;
  i = SkipBlanks(text, i + 1);
  if (text[i] == '}') return obj;
  for (;;) {
    size_t name_end = StringEnd(text, i);
    bool name_utf8 = true;
    // Leaves out both quotes: for "ab" opening at i = 3, name_end is 7, and the body starts at 4
    // with length 7 - 3 - 2 = 2.
    std::string name = UnescapeString(text.substr(i + 1, name_end - i - 2), &name_utf8);
    i = SkipBlanks(text, name_end);
    i = SkipBlanks(text, i + 1);  // the ':'
    size_t value_end = ValueEnd(text, i);
    obj.members_.push_back(Member{std::move(name), text.substr(i, value_end - i), name_utf8});
    i = SkipBlanks(text, value_end);
    if (text[i] == '}') break;
    i = SkipBlanks(text, i + 1);  // the ','
  }
  return obj;
}

// Returns views into text, one per element with surrounding blanks removed, and nothing is
// decoded. An empty array and a value that is not an array both give an empty list, so callers who
// care must tell them apart themselves.
std::vector<std::string_view> SplitArray(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = SkipBlanks(text, 0);
  if (i >= text.size() || text[i] != '[') return out;
  i = SkipBlanks(text, i + 1);
  while (i < text.size() && text[i] != ']') {
    size_t end = ValueEnd(text, i);
    out.push_back(text.substr(i, end - i));
    i = SkipBlanks(text, end);
    if (i < text.size() && text[i] == ',') i = SkipBlanks(text, i + 1);
  }
  return out;
}

namespace {

// The one decoder behind UnescapeString and StringIsUTF8, so both read text alike. Appends to out
// unless it is null; returns false when anything had to be replaced by U+FFFD.
bool Unescape(std::string_view s, std::string* out) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  bool exact = true;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\' && i + 1 < s.size()) {
      char e = s[i + 1];
      i += 2;
      char plain = e;  // '"', '\\' and '/'
      switch (e) {
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          int32_t r = Hex4(s, i);
          if (r < 0) {
            // Input without four hex digits yields one replacement character, and decoding goes on
            // right after the "u".
            exact = false;
            if (out != nullptr) out->append(kReplacement);
            continue;
          }
          i += 4;
          // A high surrogate looks ahead for its partner. If the next escape is not a low
          // surrogate, i stays put and that escape is decoded by itself on the next pass.
          if (r >= 0xD800 && r < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            int32_t lo = Hex4(s, i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            }
          }
          if (r >= 0xD800 && r < 0xE000) exact = false;  // AppendRune writes U+FFFD
          if (out != nullptr) AppendRune(*out, static_cast<uint32_t>(r));
          continue;
        }
        default: break;
      }
      if (out != nullptr) *out += plain;
      continue;
    }
    if (c < 0x80) {
      if (out != nullptr) *out += static_cast<char>(c);
      ++i;
      continue;
    }
    auto [rune, width] = DecodeRune(s.substr(i));
    if (rune < 0) {
      exact = false;
      if (out != nullptr) out->append(kReplacement);
      ++i;
    } else {
      if (out != nullptr) out->append(s.substr(i, static_cast<size_t>(width)));
      i += static_cast<size_t>(width);
    }
  }
  return exact;
}

}  // namespace

// Decodes the body of a validated string literal (without its quotes), the way Go's decoder does:
// invalid UTF-8 and unpaired surrogates become U+FFFD.
std::string UnescapeString(std::string_view s) { return UnescapeString(s, nullptr); }

std::string UnescapeString(std::string_view s, bool* utf8) {
  // Names and words are mostly plain ASCII, which is its own text.
  size_t plain = 0;
  while (plain < s.size() && s[plain] != '\\' && static_cast<unsigned char>(s[plain]) < 0x80) {
    ++plain;
  }
  // Holds for the plain ASCII case that returns next; otherwise the decoder's verdict replaces it
  // below.
  if (utf8 != nullptr) *utf8 = true;
  if (plain == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  out.append(s.substr(0, plain));
  // The ASCII prefix is already copied, so decoding starts at the first escape or non-ASCII byte.
  // That position is a character boundary, so no sequence is split.
  const bool exact = Unescape(s.substr(plain), &out);
  if (utf8 != nullptr) *utf8 = exact;
  return out;
}

bool StringIsUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    // Plain ASCII needs no decoding.
    if (s[i] == '\\' || static_cast<unsigned char>(s[i]) >= 0x80) {
      // With a null output the decoder just reports whether it would have to replace anything, so
      // an unpaired surrogate escape counts as a failure as much as a bad byte does.
      return Unescape(s.substr(i), nullptr);
    }
  }
  return true;
}

// Folds just A to Z; all other bytes, including those of non-ASCII letters, must be identical.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}


const std::string_view* RawObject::Find(std::string_view name) const {
  // Searching from the back lets the last of several duplicates win, including names that differ
  // just in letter case. The returned pointer refers to an element of members_, so it is valid no
  // longer than this object, and null means no such name.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (EqualFoldASCII(it->name, name)) return &it->raw;
  }
  return nullptr;
}

const std::string_view* RawObject::FindExact(std::string_view name) const {
  // Same last-one-wins order as Find, but the decoded name must match byte for byte.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->name == name) return &it->raw;
  }
  return nullptr;
}

bool Valid(std::string_view text) { return static_cast<bool>(ValidateText(text)); }

}  // namespace halyx::base::json
