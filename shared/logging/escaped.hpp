#pragma once

#include <string>
#include <string_view>

namespace orvi::logging {

// Text from outside (request bodies, JSON keys, header values, file content)
// made safe for one log line: CR and LF become "\r" and "\n"; every other
// control character (C0, DEL, C1 as UTF-8), the Unicode line and paragraph
// separators (U+2028, U+2029) and the bidirectional controls (U+061C, U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069) become "\xNN" per byte, and so
// does every byte that is not part of well-formed UTF-8 (a stray continuation
// byte, an overlong form, a surrogate, a sequence cut short), so the text can
// neither end the line, nor start a forged one, nor reorder what a reader
// sees. Everything else, backslashes and UTF-8 included, is kept as it is.
std::string escaped(std::string_view text);
// The same, appended to out.
void append_escaped(std::string& out, std::string_view text);

// Names a text by its length only, for text that failed to parse and may hold
// a secret: "<N bytes>".
std::string length_only(std::string_view text);

} // namespace orvi::logging
