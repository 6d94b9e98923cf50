// Unpadded base64url (RFC 4648 section 5), as JOSE uses it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace halyx::base {

std::string EncodeBase64URL(std::string_view bytes);
// Strict: only the URL alphabet, no padding, no length of 1 modulo 4, and the unused bits of the
// last character zero, so every byte string has exactly one accepted spelling.
Result<std::string> DecodeBase64URL(std::string_view text);

}  // namespace halyx::base
