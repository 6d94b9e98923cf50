// The configuration loader over arbitrary YAML text: errors are values, never crashes. Oracle:
// the YAML reader's one-parse path gives what its two parses give: the same error, or the same
// tree.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "config/render.h"
#include "config/yaml_tree.h"

namespace {

using halyx::config::detail::YNode;

// Aliases share nodes, so each pair is compared once.
bool sameTree(const YNode& a, const YNode& b,
              std::set<std::pair<const YNode*, const YNode*>>& seen) {
  if (!seen.emplace(&a, &b).second) return true;
  if (a.kind != b.kind || a.tag != b.tag || a.value != b.value || a.line != b.line ||
      a.items.size() != b.items.size()) {
    return false;
  }
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!sameTree(*a.items[i], *b.items[i], seen)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view yaml(reinterpret_cast<const char*>(data), size);
  auto cfg = halyx::config::LoadFromString(yaml);
  (void)cfg;
  namespace detail = halyx::config::detail;
  auto quick = detail::ParseFirstDocument(yaml);
  auto full = detail::ParseFirstDocument(yaml, true);
  if (quick.has_value() != full.has_value()) std::abort();
  if (!quick && quick.error().message() != full.error().message()) std::abort();
  if (quick) {
    std::set<std::pair<const YNode*, const YNode*>> seen;
    if (quick->node_count != full->node_count || !sameTree(*quick->root, *full->root, seen)) {
      std::abort();
    }
  }
  return 0;
}
