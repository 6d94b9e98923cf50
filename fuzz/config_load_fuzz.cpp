// The configuration loader over arbitrary YAML text: errors are values, never crashes. Oracle:
// the YAML reader's cheap look for a quoted scalar left open at the end agrees with the full
// check it stands in for.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"
#include "config/render.h"
#include "config/yaml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view yaml(reinterpret_cast<const char*>(data), size);
  auto cfg = halyx::config::LoadFromString(yaml);
  (void)cfg;
  namespace detail = halyx::config::detail;
  auto quick = detail::ParseFirstDocument(yaml);
  auto full = detail::ParseFirstDocument(yaml, true);
  if (quick.has_value() != full.has_value()) std::abort();
  if (!quick && quick.error().message() != full.error().message()) std::abort();
  return 0;
}
