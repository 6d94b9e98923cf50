// JSON output with the exact rules our files and replies promise: Go's string escaping (with
// "<", ">", "&", U+2028, U+2029 escaped and invalid UTF-8 replaced by U+FFFD), Go's float
// spelling, compact or two-blank indentation, and members either in the order written or sorted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace boost::json {
class value;
}

namespace halyx::base::json {

// Appends s as a JSON string literal (with quotes). escape_html controls "<", ">", "&".
void AppendString(std::string& out, std::string_view s, bool escape_html = true);
// Go's float spelling: shortest round-trip; exponent form ("1e-7", "1.5e-10", "1e+21") below 1e-6
// and from 1e21; integers without ".0". NaN and infinities are not JSON: callers must not pass them.
void AppendFloat(std::string& out, double v);

// A streaming writer. Objects and arrays nest; in indent mode the layout is Go's MarshalIndent
// with a two-blank indent ("{}" and "[]" stay on one line when empty).
class Writer {
 public:
  struct Options {
    bool indent = false;
    bool escape_html = true;
  };
  Writer() : Writer(Options{}) {}
  explicit Writer(Options opts);

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view name);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Float(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // Inserts an already-encoded, valid JSON value the way Go marshals a raw message: whitespace
  // between tokens dropped, and with escape_html "<", ">", "&", U+2028 and U+2029 inside strings
  // escaped; in indent mode it is re-indented to fit. Empty text is written as null.
  Writer& Raw(std::string_view encoded);
  // Writes a DOM value; object members sorted by byte order of their names when sort_keys.
  Writer& Value(const boost::json::value& v, bool sort_keys);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Newline();
  Options opts_;
  std::string out_;
  struct Frame {
    bool array;
    bool empty;
  };
  std::vector<Frame> stack_;
  bool after_key_ = false;
};

// One JSON object split into its members without re-encoding their values. Parse validates the
// whole text first (Boost.JSON). Lookup by name is case-insensitive and the last duplicate wins,
// as Go's decoder does.
class RawObject {
 public:
  struct Member {
    std::string name;  // decoded member name
    std::string_view raw;  // the value's bytes exactly as in the input (points into the text)
    // False when the name held invalid UTF-8 or an unpaired surrogate escape, which `name`
    // shows as U+FFFD: another reader may see other text there.
    bool name_utf8 = true;
  };
  // Errors when text is not valid JSON ("unexpected end of JSON input", "invalid character ...")
  // or not an object ("json: cannot unmarshal array into object"; likewise string, number, bool
  // and null, so a caller that treats null apart can tell it by that message or by the text).
  // The returned object refers to `text`, which must outlive it.
  static Result<RawObject> Parse(std::string_view text);
  // The same split over text already known to be valid JSON (no second validation); errors
  // only when it is not an object.
  static Result<RawObject> ParseValidated(std::string_view text);

  const std::vector<Member>& members() const { return members_; }
  // The raw value of the member named `name` (ASCII case-insensitive; last match wins), or
  // nullptr when absent.
  const std::string_view* Find(std::string_view name) const;
  // Exact-name lookup (last duplicate wins).
  const std::string_view* FindExact(std::string_view name) const;

 private:
  std::vector<Member> members_;
};

// Whether text is one valid JSON value (with the tolerance of RawObject::Parse for invalid UTF-8
// and unpaired surrogate escapes).
bool Valid(std::string_view text);

// The elements of a JSON array known to be valid, each as its raw bytes; empty when the text is
// not an array.
std::vector<std::string_view> SplitArray(std::string_view validated_array);

// Decodes the body of a valid string literal (without its quotes) as Go's decoder does: escapes
// resolved, invalid UTF-8 and unpaired surrogates become U+FFFD.
std::string UnescapeString(std::string_view body);
// As UnescapeString; *utf8 is false when something was replaced (the text is not exact).
std::string UnescapeString(std::string_view body, bool* utf8);
// Whether the body of a valid string literal decodes without replacement: valid UTF-8 and
// every surrogate escape paired. Allocates nothing.
bool StringIsUTF8(std::string_view body);

// Member-name matching of an object decoder: equal up to ASCII case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace halyx::base::json
