/*
 * Tests JSON writing and reading. For writing, strings, floats and whole documents are built and
 * compared byte for byte, compact and indented, including raw JSON spliced in and boost::json
 * values. For reading, RawObject::Parse splits an object into members whose names are decoded
 * while their values stay as spans of the input, so the input must outlive the result.
 * UnescapeString then decodes the text of a value and can report whether anything was replaced.
 * Malformed UTF-8 turns into U+FFFD whenever text is written or decoded.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cfloat>
#include <cmath>

namespace halyx::base::json {
namespace {

// AppendString adds to its target, so each call starts from an empty string. HTML escaping is on
// unless a case turns it off.
std::string Str(std::string_view s, bool escape_html = true) {
  std::string out;
  AppendString(out, s, escape_html);
  return out;
}

std::string Flt(double v) {
  std::string out;
  AppendFloat(out, v);
  return out;
}

TEST(Json, StringEscapes) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"\x7f", "\"\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"/", R"("/")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.want) << c.in;
  // Without HTML escaping <, > and & pass through, while U+2028 is still escaped.
  EXPECT_EQ(Str("<a>&\xE2\x80\xA8", false), "\"<a>&\\u2028\"");
}

TEST(Json, Floats) {
  struct Case {
    double in;
    const char* want;
  };
  // Plain notation covers magnitudes from 1e-6 up to, but not including, 1e21, and zero; outside
  // that range an exponent is used, with no leading zero: 1e-7, not 1e-07. The sign of negative
  // zero is kept.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123456789.123, "123456789.123"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-1e-7, "-1e-7"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {1e300, "1e+300"},
      {0.000123, "0.000123"},
  };
  for (const auto& c : cases) EXPECT_EQ(Flt(c.in), c.want) << c.want;
}

TEST(Json, CompactWriter) {
  Writer w;
  // The caller never writes a comma or colon: the writer adds them from its position in the open
  // container. The Uint value is the largest 64-bit one and would not fit Int. Keys get the same
  // HTML escaping as values.
  w.BeginObject()
      .Key("a").Int(1)
      .Key("b").BeginArray().Int(-1).String("x").Bool(true).Null().Float(0.5).Uint(18446744073709551615ULL).EndArray()
      .Key("c").BeginObject().EndObject()
      .Key("d").BeginArray().EndArray()
      .Key("<k>").String("<v>")
      .EndObject();
  EXPECT_EQ(w.str(), R"({"a":1,"b":[-1,"x",true,null,0.5,18446744073709551615],"c":{},"d":[],"\u003ck\u003e":"\u003cv\u003e"})");

  Writer plain(Writer::Options{.indent = false, .escape_html = false});
  plain.BeginArray().String("<&>").EndArray();
  EXPECT_EQ(plain.Take(), R"(["<&>"])");
}

TEST(Json, IndentedWriter) {
  Writer w(Writer::Options{.indent = true});
  w.BeginObject().Key("a").Int(1).Key("b").BeginArray().Int(1).EndArray().EndObject();
  EXPECT_EQ(w.str(), "{\n  \"a\": 1,\n  \"b\": [\n    1\n  ]\n}");

  Writer nested(Writer::Options{.indent = true});
  // Indentation is two spaces a level, and a container breaks its line only once it has content,
  // so empty ones stay {} or [] even when nested.
  nested.BeginArray()
      .BeginObject().EndObject()
      .BeginArray().EndArray()
      .BeginObject().Key("x").BeginObject().Key("y").String("z").EndObject().Key("e").BeginArray().EndArray().EndObject()
      .EndArray();
  EXPECT_EQ(nested.str(),
            "[\n  {},\n  [],\n  {\n    \"x\": {\n      \"y\": \"z\"\n    },\n    \"e\": []\n  }\n]");

  Writer empty(Writer::Options{.indent = true});
  empty.BeginObject().EndObject();
  EXPECT_EQ(empty.str(), "{}");
  Writer scalar(Writer::Options{.indent = true});
  scalar.String("s");
  EXPECT_EQ(scalar.str(), "\"s\"");
}

TEST(Json, RawCompactsAndReindents) {
  // The string value holds an escaped quote followed by a comma and a bracket. Raw must see these
  // as text; taking them for structure would lose the spaces inside the string or break the line
  // there.
  const std::string raw = " { \"a\" : [ 1 , 2 , { } ] ,\n \"s\" : \"x <y> \\\" , [\" , \"e\":[] } ";
  Writer compact;
  // An empty raw text is written as null, so the key still has a value, and the spaces around 42
  // are dropped.
  compact.BeginObject().Key("p").Raw(raw).Key("n").Raw("").Key("i").Raw(" 42 ").EndObject();
  EXPECT_EQ(compact.str(), R"({"p":{"a":[1,2,{}],"s":"x \u003cy\u003e \" , [","e":[]},"n":null,"i":42})");

  Writer indented(Writer::Options{.indent = true});
  indented.BeginObject().Key("p").Raw(raw).Key("q").BeginArray().Raw("[true,\"\xE2\x80\xA8\"]").EndArray().EndObject();
  EXPECT_EQ(indented.str(),
            "{\n"
            "  \"p\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      2,\n"
            "      {}\n"
            "    ],\n"
            "    \"s\": \"x \\u003cy\\u003e \\\" , [\",\n"
            "    \"e\": []\n"
            "  },\n"
            "  \"q\": [\n"
            "    [\n"
            "      true,\n"
            "      \"\\u2028\"\n"
            "    ]\n"
            "  ]\n"
            "}");
}

TEST(Json, ValueWithAndWithoutSortedKeys) {
  // The numbers cover signed, unsigned and floating kinds; 18446744073709551615 only fits an
  // unsigned one. With sorting on, the nested keys d and c change places as well, while the array
  // keeps its order.
  boost::json::value v = boost::json::parse(
      R"({"b":1,"a":{"d":[1.5,2,-3],"c":"x<"},"u":18446744073709551615,"n":null,"t":true,"f":1e-7})");
  Writer sorted;
  sorted.Value(v, true);
  EXPECT_EQ(sorted.str(),
            R"({"a":{"c":"x\u003c","d":[1.5,2,-3]},"b":1,"f":1e-7,"n":null,"t":true,"u":18446744073709551615})");
  Writer ordered;
  ordered.Value(v, false);
  EXPECT_EQ(ordered.str(),
            R"({"b":1,"a":{"d":[1.5,2,-3],"c":"x\u003c"},"u":18446744073709551615,"n":null,"t":true,"f":1e-7})");
  Writer indented(Writer::Options{.indent = true});
  indented.Value(boost::json::parse(R"({"z":[],"y":{"b":2,"a":1}})"), true);
  EXPECT_EQ(indented.str(), "{\n  \"y\": {\n    \"a\": 1,\n    \"b\": 2\n  },\n  \"z\": []\n}");
}

TEST(Json, RawObjectSplitsMembers) {
  const std::string text =
      " {\"a\":1, \"A\" : 2 ,\"b\":{\"x\": [1, 2]}\n,\"c\":\"s\\\"t}\",\"\\u0041b\\n\":true,"
      "\"emoji\\ud83d\\ude00\":null, \"num\": 1.5e3, \"bad\xff\": \"v\xfe\"} ";
  auto obj = RawObject::Parse(text);
  ASSERT_TRUE(obj.has_value()) << obj.error().message();
  const auto& m = obj->members();
  ASSERT_EQ(m.size(), 8u);
  EXPECT_EQ(m[0].name, "a");
  EXPECT_EQ(m[0].raw, "1");
  EXPECT_EQ(m[1].name, "A");
  EXPECT_EQ(m[2].raw, "{\"x\": [1, 2]}");
  EXPECT_EQ(m[3].raw, "\"s\\\"t}\"");
  EXPECT_EQ(m[4].name, "Ab\n");
  EXPECT_EQ(m[5].name, "emoji\xF0\x9F\x98\x80");
  EXPECT_EQ(m[6].name, "num");
  EXPECT_EQ(m[6].raw, "1.5e3");
  EXPECT_EQ(m[7].name, "bad\xEF\xBF\xBD");
  EXPECT_EQ(m[7].raw, "\"v\xfe\"");
  // The raw spans point into the input.
  EXPECT_GE(m[2].raw.data(), text.data());
  EXPECT_LE(m[2].raw.data() + m[2].raw.size(), text.data() + text.size());

  ASSERT_NE(obj->Find("a"), nullptr);
  EXPECT_EQ(*obj->Find("a"), "2");  // case-insensitive, last wins
  EXPECT_EQ(*obj->Find("B"), "{\"x\": [1, 2]}");
  // FindExact does not fold case, so the later member "A" does not hide "a" here.
  EXPECT_EQ(*obj->FindExact("a"), "1");
  EXPECT_EQ(obj->FindExact("B"), nullptr);
  EXPECT_EQ(obj->Find("missing"), nullptr);
}

TEST(Json, RawObjectDuplicatesAndEmpty) {
  auto dup = RawObject::Parse(R"({"k":1,"k":[2]})");
  ASSERT_TRUE(dup.has_value());
  // With a repeated name the last value wins in both lookups.
  EXPECT_EQ(*dup->FindExact("k"), "[2]");
  EXPECT_EQ(*dup->Find("K"), "[2]");
  auto empty = RawObject::Parse(" { } ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->members().empty());
}

TEST(Json, RawObjectRejects) {
  struct Case {
    const char* in;
    const char* want;  // prefix of the message
  };
  // In {"a":01} the number ends after the 0, so the 1 is the unexpected character. Valid JSON of
  // another type gets its own message, which names the type found.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"{\"a\":}", "invalid character '}'"},
      {"{\"a\" 1}", "invalid character '1'"},
      {"{a:1}", "invalid character 'a'"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{\"a\":1,}", "invalid character '}'"},
      {"{\"a\":01}", "invalid character '1'"},
      {"[1]", "json: cannot unmarshal array into object"},
      {"\"x\"", "json: cannot unmarshal string into object"},
      {"null", "json: cannot unmarshal null into object"},
      {"12", "json: cannot unmarshal number into object"},
      {"true", "json: cannot unmarshal bool into object"},
  };
  for (const auto& c : cases) {
    auto got = RawObject::Parse(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    // Searching backwards from position 0 can only match at the start, so this checks a prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(got.error().message().rfind(c.want, 0), 0u) << c.in << " -> " << got.error().message();
  }
}

// JSON's grammar allows any \u escape; an unpaired surrogate decodes to U+FFFD and the raw bytes
// stay as they came. Errors elsewhere in such text keep their offsets.
TEST(Json, RawObjectAcceptsUnpairedSurrogates) {
  const std::string text =
      R"({"a":"\ud800","b":"x\udc00y","c":"\ud83d\ude00","d":"\\ud800","\ud800":"\uDBFF\u0041"})";
  auto got = RawObject::Parse(text);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->members().size(), 5u);
  EXPECT_EQ(got->members()[0].raw, R"("\ud800")");
  EXPECT_EQ(got->members()[4].name, "\xEF\xBF\xBD");
  // The substr drops the quotes: x, six characters of escape and y make 8.
  EXPECT_EQ(UnescapeString(got->members()[1].raw.substr(1, 8)), "x\xEF\xBF\xBDy");
  EXPECT_EQ(UnescapeString(got->members()[4].raw.substr(1, 12)), "\xEF\xBF\xBD" "A");
  auto bad = RawObject::Parse(R"({"a":"\ud800", x})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid character 'x' at offset 15");
}

// Whether decoded text is exact: what was replaced by U+FFFD may read as other text elsewhere.
TEST(Json, StringExactness) {
  // The body is text without its quotes, and utf8 is true when decoding replaces nothing. U+FFFD
  // that was sent, as bytes or as an escape, does not count as a replacement.
  struct Case {
    std::string body;
    bool utf8;
  } cases[] = {
      {"plain", true},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", true},
      {R"(caf\u00e9 \ud83d\ude00 \ufffd \n\\\")", true},
      {"\xEF\xBF\xBD", true},  // U+FFFD as sent is text like any other
      {"delete\xFF_repo", false},
      {"\xC3", false},
      {"\xED\xA0\x80", false},  // a surrogate encoded as UTF-8
      {R"(a\ud800)", false},
      {R"(\udc00\ud83d\ude00)", false},
      {R"(\ud800\u0041)", false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected answer, so the check fails if UnescapeString leaves
    // the flag unset.
    bool utf8 = !c.utf8;
    const std::string decoded = UnescapeString(c.body, &utf8);
    EXPECT_EQ(utf8, c.utf8) << c.body;
    EXPECT_EQ(StringIsUTF8(c.body), c.utf8) << c.body;
    EXPECT_EQ(decoded, UnescapeString(c.body)) << c.body;
  }
  // Each member carries the same exactness flag for its name, so a repaired name can be told from
  // one that was sent with U+FFFD in it.
  auto obj = RawObject::Parse("{\"met\xFFhod\":1,\"\\ud800\":2,\"ok\\u00e9\":3}");
  ASSERT_TRUE(obj.has_value()) << obj.error().message();
  ASSERT_EQ(obj->members().size(), 3u);
  EXPECT_FALSE(obj->members()[0].name_utf8);
  EXPECT_EQ(obj->members()[0].name, "met\xEF\xBF\xBDhod");
  EXPECT_FALSE(obj->members()[1].name_utf8);
  EXPECT_TRUE(obj->members()[2].name_utf8);
}

TEST(Json, RawObjectDeepNesting) {
  std::string deep = "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  auto ok = RawObject::Parse(deep);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  // Only the 5000 opening and 5000 closing brackets count. This depth is accepted and 10001 nested
  // arrays are refused with an error, so the limit lies between the two.
  EXPECT_EQ(ok->FindExact("a")->size(), 10000u);
  std::string too_deep = "{\"a\":" + std::string(10001, '[') + std::string(10001, ']') + "}";
  auto refused = RawObject::Parse(too_deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "exceeded max depth");
}

}  // namespace
}  // namespace halyx::base::json
