#include "proxy/uiblocks.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/json.h"

namespace halyx::proxy {

namespace {

constexpr std::string_view kUIPrefix = "application/vnd.mcp-ui";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && isBlank(s[i])) ++i;
  return i;
}

// End of the string literal that opens at s[i] (s already validated).
size_t stringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// End of the value that starts at s[i] (s already validated).
size_t valueEnd(std::string_view s, size_t i) {
  if (s[i] == '"') return stringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = stringEnd(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && !isBlank(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int32_t hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Text of a validated string literal; views the input unless it holds escapes. Lone surrogates
// become U+FFFD, as the decoders our operators know do.
std::string_view decodeString(std::string_view lit, std::string& scratch) {
  std::string_view body = lit.substr(1, lit.size() - 2);
  if (body.find('\\') == std::string_view::npos) return body;
  scratch.clear();
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 >= body.size()) {
      scratch += body[i];
      continue;
    }
    const char e = body[++i];
    switch (e) {
      case 'b': scratch += '\b'; break;
      case 'f': scratch += '\f'; break;
      case 'n': scratch += '\n'; break;
      case 'r': scratch += '\r'; break;
      case 't': scratch += '\t'; break;
      case 'u': {
        int32_t r = hex4(body, i + 1);
        if (r < 0) {
          scratch += e;
          break;
        }
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          const int32_t lo = (i + 2 < body.size() && body[i + 1] == '\\' && body[i + 2] == 'u')
                                 ? hex4(body, i + 3)
                                 : -1;
          if (lo >= 0xDC00 && lo < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            r = 0xFFFD;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = 0xFFFD;
        }
        appendUTF8(scratch, static_cast<char32_t>(r));
        break;
      }
      default: scratch += e;  // '"', '\\', '/'
    }
  }
  return scratch;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Calls fn(name literal, raw value) for each member of a validated object; false when the text
// is not an object.
template <typename Fn>
bool forEachMember(std::string_view obj, Fn&& fn) {
  size_t i = skipBlanks(obj, 0);
  if (i >= obj.size() || obj[i] != '{') return false;
  i = skipBlanks(obj, i + 1);
  if (i < obj.size() && obj[i] == '}') return true;
  while (i < obj.size()) {
    const size_t nameEnd = stringEnd(obj, i);
    std::string_view name = obj.substr(i, nameEnd - i);
    i = skipBlanks(obj, skipBlanks(obj, nameEnd) + 1);  // past ':'
    const size_t vEnd = valueEnd(obj, i);
    fn(name, obj.substr(i, vEnd - i));
    i = skipBlanks(obj, vEnd);
    if (i >= obj.size() || obj[i] == '}') break;
    i = skipBlanks(obj, i + 1);  // past ','
  }
  return true;
}

// The UI-block test over text already known to be valid JSON. Members are matched the way a
// struct decoder matches fields: ASCII case-insensitively, the last one winning; a non-string,
// non-null value for either field makes the block undecodable, hence not a UI block.
bool uiBlockOfValid(std::string_view block) {
  std::string type, mime, scratch;
  bool bad = false;
  const bool isObject = forEachMember(block, [&](std::string_view nameLit, std::string_view raw) {
    if (bad) return;
    const std::string_view name = decodeString(nameLit, scratch);
    std::string* field = equalFoldASCII(name, "type")       ? &type
                         : equalFoldASCII(name, "mimeType") ? &mime
                                                            : nullptr;
    if (field == nullptr || raw == "null") return;
    if (raw.empty() || raw.front() != '"') {
      bad = true;
      return;
    }
    *field = decodeString(raw, scratch);
  });
  if (!isObject || bad) return false;
  return type == "ui" || std::string_view(mime).starts_with(kUIPrefix);
}

// Members of an object as a map would hold them: last duplicate wins, sorted by name.
std::vector<const base::json::RawObject::Member*> sortedMembers(const base::json::RawObject& obj) {
  std::vector<const base::json::RawObject::Member*> out;
  out.reserve(obj.members().size());
  for (const auto& m : obj.members()) out.push_back(&m);
  // Stable so that among equal names the later member sorts last and wins below.
  std::ranges::stable_sort(out, {}, [](const auto* m) { return std::string_view(m->name); });
  std::vector<const base::json::RawObject::Member*> unique;
  unique.reserve(out.size());
  for (const auto* m : out) {
    if (!unique.empty() && unique.back()->name == m->name) {
      unique.back() = m;
    } else {
      unique.push_back(m);
    }
  }
  return unique;
}

}  // namespace

bool isUIBlock(std::string_view block) {
  // Parse validates; the members are then read from the checked text.
  if (!base::json::RawObject::Parse(block)) return false;
  return uiBlockOfValid(block);
}

StripResult stripUIBlocks(std::string_view reply) {
  auto top = base::json::RawObject::Parse(reply);
  if (!top) return {};
  const std::string_view* result = top->FindExact("result");
  if (result == nullptr || result->empty() || result->front() != '{') return {};
  auto res = base::json::RawObject::Parse(*result);
  if (!res) return {};
  const std::string_view* content = res->FindExact("content");
  if (content == nullptr || content->empty() || content->front() != '[') return {};

  // Split the (validated) array into its elements, keeping the non-UI ones.
  std::vector<std::string_view> kept;
  int removed = 0;
  const std::string_view arr = *content;
  size_t i = skipBlanks(arr, 1);
  if (i < arr.size() && arr[i] != ']') {
    while (i < arr.size()) {
      const size_t end = valueEnd(arr, i);
      const std::string_view block = arr.substr(i, end - i);
      if (uiBlockOfValid(block)) {
        ++removed;
      } else {
        kept.push_back(block);
      }
      i = skipBlanks(arr, end);
      if (i >= arr.size() || arr[i] == ']') break;
      i = skipBlanks(arr, i + 1);
    }
  }
  if (removed == 0) return {};

  base::json::Writer w;
  w.BeginObject();
  for (const auto* m : sortedMembers(*top)) {
    w.Key(m->name);
    if (m->name != "result") {
      w.Raw(m->raw);
      continue;
    }
    w.BeginObject();
    for (const auto* rm : sortedMembers(*res)) {
      w.Key(rm->name);
      if (rm->name != "content") {
        w.Raw(rm->raw);
        continue;
      }
      w.BeginArray();
      for (std::string_view b : kept) w.Raw(b);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndObject();
  return StripResult{removed, w.Take()};
}

}  // namespace halyx::proxy
