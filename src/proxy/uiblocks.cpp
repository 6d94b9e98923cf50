#include "proxy/uiblocks.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/json.h"

namespace halyx::proxy {

namespace {

constexpr std::string_view kUIPrefix = "application/vnd.mcp-ui";

// Text of a raw string value; views it unless it holds escapes.
std::string_view stringValue(std::string_view lit, std::string& scratch) {
  std::string_view body = lit.substr(1, lit.size() - 2);
  if (body.find('\\') == std::string_view::npos) return body;
  scratch = base::json::UnescapeString(body);
  return scratch;
}

// The UI-block test over text already known to be valid JSON. Members are matched the way a
// struct decoder matches fields: ASCII case-insensitively, the last one winning; a non-string,
// non-null value for either field makes the block undecodable, hence not a UI block.
bool uiBlockOfValid(std::string_view block) {
  auto obj = base::json::RawObject::ParseValidated(block);
  if (!obj) return false;
  std::string type, mime, scratch;
  for (const auto& m : obj->members()) {
    std::string* field = base::json::EqualFoldASCII(m.name, "type")       ? &type
                         : base::json::EqualFoldASCII(m.name, "mimeType") ? &mime
                                                                          : nullptr;
    if (field == nullptr || m.raw == "null") continue;
    if (m.raw.empty() || m.raw.front() != '"') return false;
    *field = stringValue(m.raw, scratch);
  }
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
  auto res = base::json::RawObject::ParseValidated(*result);  // validated with the reply
  if (!res) return {};
  const std::string_view* content = res->FindExact("content");
  if (content == nullptr || content->empty() || content->front() != '[') return {};

  // The array was validated with the reply; keep the elements that are not UI blocks.
  std::vector<std::string_view> kept;
  int removed = 0;
  for (std::string_view block : base::json::SplitArray(*content)) {
    if (uiBlockOfValid(block)) {
      ++removed;
    } else {
      kept.push_back(block);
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
