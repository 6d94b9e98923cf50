// The raw-object splitter, the array splitter, the compacting raw writer and the string decoder
// behind the envelope and the UI-block strip. Oracles: every member or element split out is valid
// JSON on its own and lies inside the text; joining the pieces back splits the same way; a
// compacted value is valid and compacts to itself; a string both this decoder and Boost.JSON's
// strict parser accept decodes to the same text, and exactly; a name re-encoded is exact.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/json.h"

namespace {

namespace json = halyx::base::json;

// Valid JSON as the gateway's decoder sees it (invalid UTF-8 allowed, lone surrogates paired).
bool valid(std::string_view value) {
  std::string wrapped = "{\"\":";
  wrapped += value;
  wrapped += '}';
  return json::RawObject::Parse(wrapped).has_value();
}

bool inside(std::string_view part, std::string_view text) {
  return part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size();
}

void checkObject(std::string_view text) {
  auto obj = json::RawObject::Parse(text);
  if (!obj) return;
  std::string joined = "{";
  const char* last = text.data();
  for (const auto& m : obj->members()) {
    if (!inside(m.raw, text) || m.raw.data() < last) std::abort();
    last = m.raw.data() + m.raw.size();
    if (!valid(m.raw)) std::abort();
    if (joined.size() > 1) joined += ',';
    json::AppendString(joined, m.name);
    joined += ':';
    joined += m.raw;
  }
  joined += '}';
  auto again = json::RawObject::Parse(joined);
  if (!again || again->members().size() != obj->members().size()) std::abort();
  for (size_t i = 0; i < obj->members().size(); ++i) {
    // A name holding invalid UTF-8 comes back with U+FFFD, which decodes as written.
    const std::string& name = obj->members()[i].name;
    if (again->members()[i].name != name || again->members()[i].raw != obj->members()[i].raw ||
        !again->members()[i].name_utf8) {
      std::abort();
    }
    if (!obj->members()[i].name_utf8 && name.find("\xEF\xBF\xBD") == std::string::npos) {
      std::abort();
    }
  }
  for (const auto& m : obj->members()) {
    const std::string_view* found = obj->FindExact(m.name);
    if (found == nullptr || obj->Find(m.name) == nullptr) std::abort();
  }
}

void checkArray(std::string_view text) {
  if (!valid(text)) return;
  const auto elems = json::SplitArray(text);
  std::string joined = "[";
  for (std::string_view e : elems) {
    if (!inside(e, text) || !valid(e)) std::abort();
    if (joined.size() > 1) joined += ',';
    joined += e;
  }
  joined += ']';
  const auto again = json::SplitArray(joined);
  if (again.size() != elems.size()) std::abort();
  for (size_t i = 0; i < elems.size(); ++i) {
    if (again[i] != elems[i]) std::abort();
  }
}

void checkCompact(std::string_view text) {
  if (!valid(text)) return;
  json::Writer w;
  w.Raw(text);
  const std::string once = w.Take();
  if (!valid(once)) std::abort();
  json::Writer w2;
  w2.Raw(once);
  if (w2.Take() != once) std::abort();
}

void checkString(std::string_view body) {
  bool exact = false;
  const std::string decoded = json::UnescapeString(body, &exact);
  if (decoded != json::UnescapeString(body) || exact != json::StringIsUTF8(body)) std::abort();
  std::string literal = "\"";
  literal += body;
  literal += '"';
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(literal, ec);
  if (ec || !v.is_string()) return;
  // The strict parser refuses invalid UTF-8 and unpaired surrogates.
  if (std::string_view(v.as_string()) != decoded || !exact) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkObject(text);
  checkArray(text);
  checkCompact(text);
  // UnescapeString wants the body of a valid literal; the strict parser decides which are.
  checkString(text);
  return 0;
}
