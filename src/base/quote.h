#pragma once

#include <string>
#include <string_view>

namespace halyx::base {

// Double-quoted with Go's escapes: \" \\ \a \b \f \n \r \t \v, \xNN for bytes of invalid UTF-8,
// \uNNNN / \UNNNNNNNN for non-printable runes; printable Unicode kept as is.
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);

// True when every byte sequence of s is valid UTF-8.
bool ValidUTF8(std::string_view s);

}  // namespace halyx::base
