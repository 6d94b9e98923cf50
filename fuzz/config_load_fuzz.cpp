// The configuration loader over arbitrary YAML text: errors are values, never crashes.
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "config/render.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view yaml(reinterpret_cast<const char*>(data), size);
  auto cfg = halyx::config::LoadFromString(yaml);
  (void)cfg;
  return 0;
}
