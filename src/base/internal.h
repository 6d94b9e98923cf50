// Helpers shared by the base package's writers; not for use outside src/base.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace halyx::base::internal {

// Go's strconv.FormatFloat(v, 'g', -1, 64): shortest round-trip digits, in exponent form
// ("1e+06", "1.5e-07") when the decimal exponent is below -4 or at least 6.
void AppendFloatG(std::string& out, double v);

}  // namespace halyx::base::internal
