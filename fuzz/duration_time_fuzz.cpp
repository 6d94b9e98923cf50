// Durations and timestamps: whatever parses prints back to text that parses to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/duration.h"
#include "base/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halyx::base;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto d = ParseDuration(text)) {
    auto back = ParseDuration(FormatDuration(*d));
    if (!back || *back != *d) std::abort();
  }
  if (auto t = ParseRFC3339(text)) {
    auto back = ParseRFC3339(FormatRFC3339Nano(*t));
    if (!back || *back != *t) std::abort();
  }
  (void)ParseYAMLTimestamp(text);
  return 0;
}
