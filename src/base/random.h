#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <string>

#include "base/error.h"

namespace halyx::base {

// n bytes from the operating system's secure random source (OpenSSL RAND_bytes).
Result<std::string> RandomBytes(size_t n);
// Lower-case hexadecimal.
std::string HexEncode(std::string_view bytes);
// Constant-time comparison of equal-length secrets (lengths are not secret).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace halyx::base
