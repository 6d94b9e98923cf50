/*
 * Turns a list of tools into an immutable content and ranks it against keyword queries. Replace
 * numbers the distinct tokens, stores each tool's token IDs as a sorted slice of one shared array
 * and publishes the finished content through an atomic pointer. Search loads that pointer once,
 * translates the query to the same IDs and probes each tool's slice, so tool text and query must
 * go through the same tokenizer. Names are ordered once at build time, which serves the tie-break,
 * the listing without tokens and the lookup in UpstreamOf.
 */
#include "toolindex/index.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "base/json.h"
#include "base/utf8.h"

namespace halyx::toolindex {

namespace {

// Appends the tokens of `text` to `out`, in order. Only two non-ASCII characters lower-case to
// token characters (KELVIN SIGN to "k", LATIN CAPITAL LETTER I WITH DOT ABOVE to "i"); every other
// non-ASCII character, and every invalid byte, separates.
template <class Emit>
void forEachToken(std::string_view text, Emit&& emit) {
  // Reused from token to token, so `emit` must copy what it wants to keep. "Get_File2" yields
  // "get", then "file2".
  std::string cur;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    char mapped = 0;
    size_t width = 1;
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        mapped = static_cast<char>(c);
      } else if (c >= 'A' && c <= 'Z') {
        mapped = static_cast<char>(c - 'A' + 'a');
      }
    } else {
      const base::DecodedRune r = base::DecodeRune(text.substr(i));
      // At least one byte is consumed, so the loop advances whatever width the decoder reports.
      width = static_cast<size_t>(std::max(r.width, 1));
      if (r.rune == 0x212A) mapped = 'k';
      if (r.rune == 0x0130) mapped = 'i';
    }
    if (mapped != 0) {
      cur.push_back(mapped);
    } else if (!cur.empty()) {
      emit(cur);
      cur.clear();
    }
    i += width;
  }
  if (!cur.empty()) emit(cur);
}

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// One published content; immutable once built.
struct Index::Content {
  // Kept in the order Replace received them; `offsets`, `byName` and `nameRank` all refer to these
  // positions.
  std::vector<Tool> tools;
  // Token IDs of each tool, sorted and without repeats: tool i owns ids[offsets[i], offsets[i+1]).
  std::vector<uint32_t> ids;
  std::vector<size_t> offsets;
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> dict;
  // Tool positions in name order, and each tool's place in it (the tie-break as an integer).
  std::vector<uint32_t> byName;
  std::vector<uint32_t> nameRank;
  int64_t rawBytes = 0;
};

void WriteToolJSON(base::json::Writer& w, const Tool& t, bool alwaysDescription) {
  w.BeginObject();
  if (alwaysDescription || !t.Description.empty()) w.Key("description").String(t.Description);
  // The schema goes out as raw text rather than as a quoted string, so it must already be valid
  // JSON.
  if (!t.InputSchema.empty()) w.Key("inputSchema").Raw(t.InputSchema);
  w.Key("name").String(t.Name);
  w.EndObject();
}

std::vector<std::string> Tokenize(std::string_view text) {
  std::vector<std::string> out;
  forEachToken(text, [&](const std::string& tok) { out.push_back(tok); });
  return out;
}

std::string_view CutAtCharBoundary(std::string_view text, size_t width) {
  if (text.size() <= width) return text;
  size_t end = 0;
  while (end < text.size()) {
    const base::DecodedRune r = base::DecodeRune(text.substr(end));
    const size_t w = static_cast<size_t>(std::max(r.width, 1));
    // With "aé" (3 bytes) and width 2, "a" fits, then 1 + 2 exceeds 2 and the cut falls after "a".
    if (end + w > width) break;
    end += w;
  }
  return text.substr(0, end);
}

// Starting with an empty content means load() gives a non-null pointer even before the first
// Replace.
Index::Index() : content_(std::make_shared<const Content>()) {}
Index::~Index() = default;

void Index::Replace(std::vector<Tool> tools) {
  auto c = std::make_shared<Content>();
  c->offsets.reserve(tools.size() + 1);
  c->offsets.push_back(0);
  for (const Tool& t : tools) {
    c->rawBytes += static_cast<int64_t>(t.Name.size() + t.Description.size() + t.InputSchema.size());
    const size_t begin = c->ids.size();
    auto add = [&](const std::string& tok) {
      // A new token gets the current dictionary size as its ID, so IDs run 0, 1, 2 without gaps; a
      // known token keeps the ID it has.
      auto [it, inserted] = c->dict.try_emplace(tok, static_cast<uint32_t>(c->dict.size()));
      c->ids.push_back(it->second);
    };
    forEachToken(t.Name, add);
    forEachToken(t.Description, add);
    // Taken only after both passes, because push_back may reallocate `ids` and invalidate earlier
    // iterators. The binary search in Search relies on this slice being sorted.
    auto first = c->ids.begin() + static_cast<ptrdiff_t>(begin);
    std::sort(first, c->ids.end());
    c->ids.erase(std::unique(first, c->ids.end()), c->ids.end());
    c->offsets.push_back(c->ids.size());
  }
  c->byName.resize(tools.size());
  std::iota(c->byName.begin(), c->byName.end(), 0U);
  // Has to run before `tools` is moved away below. The sort is stable, so tools of equal name stay
  // in input order and UpstreamOf finds the first of them.
  std::stable_sort(c->byName.begin(), c->byName.end(),
                   [&](uint32_t a, uint32_t b) { return tools[a].Name < tools[b].Name; });
  c->nameRank.resize(tools.size());
  // Inverts byName: the names c, a, b give byName {1, 2, 0} and nameRank {2, 0, 1}.
  for (uint32_t r = 0; r < c->byName.size(); ++r) c->nameRank[c->byName[r]] = r;
  c->tools = std::move(tools);
  content_.store(std::shared_ptr<const Content>(std::move(c)));
}

size_t Index::Len() const { return content_.load()->tools.size(); }

int64_t Index::RawBytes() const { return content_.load()->rawBytes; }

std::vector<Tool> Index::Search(std::string_view query, int64_t limit) const {
  const std::shared_ptr<const Content> c = content_.load();
  const size_t n = c->tools.size();
  const size_t keep = limit > 0 && static_cast<uint64_t>(limit) < n ? static_cast<size_t>(limit) : n;
  std::vector<Tool> out;

  // The query's tokens as (id, times named); a token no tool has counts for nothing.
  std::vector<std::pair<uint32_t, uint32_t>> want;
  bool anyToken = false;
  forEachToken(query, [&](const std::string& tok) {
    // Set for unknown tokens too: a query of unknown words must find nothing, while one without
    // tokens lists the tools by name.
    anyToken = true;
    auto it = c->dict.find(std::string_view(tok));
    if (it == c->dict.end()) return;
    for (auto& [id, count] : want) {
      if (id == it->second) {
        ++count;
        return;
      }
    }
    want.emplace_back(it->second, 1);
  });

  if (!anyToken) {
    out.reserve(keep);
    for (size_t r = 0; r < keep; ++r) out.push_back(c->tools[c->byName[r]]);
    return out;
  }
  if (want.empty()) return out;

  // (score, name rank) of every candidate; ordered by score down, then rank up.
  std::vector<std::pair<uint32_t, uint32_t>> cand;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t* first = c->ids.data() + c->offsets[i];
    const uint32_t* last = c->ids.data() + c->offsets[i + 1];
    uint32_t score = 0;
    // For the query "read file read", a tool with both words scores 2 + 1 = 3 and one with only
    // "file" scores 1.
    for (const auto& [id, count] : want) {
      if (std::binary_search(first, last, id)) score += count;
    }
    if (score > 0) cand.emplace_back(score, c->nameRank[i]);
  }
  auto better = [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  };
  const size_t take = std::min(keep, cand.size());
  std::partial_sort(cand.begin(), cand.begin() + static_cast<ptrdiff_t>(take), cand.end(), better);
  out.reserve(take);
  // The pair holds a name rank, so byName leads back to the tool's position.
  for (size_t k = 0; k < take; ++k) out.push_back(c->tools[c->byName[cand[k].second]]);
  return out;
}

std::optional<std::string> Index::UpstreamOf(std::string_view name) const {
  const std::shared_ptr<const Content> c = content_.load();
  // Name order makes the lookup a binary search without a second map.
  auto it = std::lower_bound(c->byName.begin(), c->byName.end(), name,
                             [&](uint32_t i, std::string_view n) { return c->tools[i].Name < n; });
  if (it == c->byName.end() || c->tools[*it].Name != name) return std::nullopt;
  return c->tools[*it].Upstream;
}

}  // namespace halyx::toolindex
