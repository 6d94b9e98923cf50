#pragma once

#include <string>
#include <string_view>

namespace halyx::base {

// Double-quoted with Go's escapes: \" \\ \a \b \f \n \r \t \v, \xNN for bytes of invalid UTF-8,
// \uNNNN / \UNNNNNNNN for non-printable runes; printable Unicode kept as is.
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);

// Text from outside (tool names, methods, audit fields) made safe to print on a terminal: C0
// controls, DEL, C1 controls (U+0080-U+009F), the bidirectional controls (U+061C, U+200E,
// U+200F, U+202A-U+202E, U+2066-U+2069) and bytes of invalid UTF-8 are written as escapes
// (\n, \t, \x1b, \u202e), so they can neither drive the terminal nor reorder or forge what
// it shows. With `keep_line_breaks`, line feeds and tabs stay (multi-line descriptions).
// Everything else, a backslash too, is kept as is.
std::string TerminalText(std::string_view s, bool keep_line_breaks = false);

// True when every byte sequence of s is valid UTF-8.
bool ValidUTF8(std::string_view s);

}  // namespace halyx::base
