// UI-block stripping of a reply. Oracles: a strip that removes nothing copies nothing; one that
// removes blocks gives a valid object whose result.content has exactly the kept blocks, none of
// them a UI block, and stripping that again removes nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "proxy/uiblocks.h"

namespace {

namespace json = halyx::base::json;

// The blocks of result.content, or -1 when the reply has no such array.
int contentBlocks(std::string_view reply, int& ui) {
  auto top = json::RawObject::Parse(reply);
  if (!top) return -1;
  const std::string_view* result = top->FindExact("result");
  if (result == nullptr || result->empty() || result->front() != '{') return -1;
  auto res = json::RawObject::ParseValidated(*result);
  if (!res) return -1;
  const std::string_view* content = res->FindExact("content");
  if (content == nullptr || content->empty() || content->front() != '[') return -1;
  int n = 0;
  ui = 0;
  for (std::string_view b : json::SplitArray(*content)) {
    ++n;
    if (halyx::proxy::isUIBlock(b)) ++ui;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const auto r = halyx::proxy::stripUIBlocks(reply);
  int ui = 0;
  const int before = contentBlocks(reply, ui);
  if (r.removed < 0 || r.removed != (before < 0 ? 0 : ui)) std::abort();
  if (r.removed == 0) {
    if (!r.body.empty()) std::abort();
    return 0;
  }
  int uiAfter = 0;
  const int after = contentBlocks(r.body, uiAfter);
  if (after != before - r.removed || uiAfter != 0) std::abort();
  if (halyx::proxy::stripUIBlocks(r.body).removed != 0) std::abort();
  return 0;
}
