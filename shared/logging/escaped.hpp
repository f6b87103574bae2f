#pragma once

#include <string>
#include <string_view>

namespace orvi::logging {

// Text from outside (request bodies, JSON keys, header values, file content)
// made safe for one log line: CR and LF become "\r" and "\n", every other
// control character (C0, DEL, C1 as UTF-8) and the Unicode line and paragraph
// separators (U+2028, U+2029) become "\xNN" per byte, so
// the text can neither end the line nor start a forged one. Everything else,
// backslashes and UTF-8 included, is kept as it is.
std::string escaped(std::string_view text);
// The same, appended to out.
void append_escaped(std::string& out, std::string_view text);

// Names a text by its length only, for text that failed to parse and may hold
// a secret: "<N bytes>".
std::string length_only(std::string_view text);

} // namespace orvi::logging
