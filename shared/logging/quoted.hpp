#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvi::logging {

// n, moved back to the start of the UTF-8 character it falls into, so that
// text cut there keeps whole characters.
std::size_t character_start(std::string_view text, std::size_t n);

// The most bytes a quote of outside text takes in a log line, before the
// length that follows a cut one.
constexpr std::size_t quote_limit = 256;

// Outside text for a log line, escaped, in at most quote_limit bytes: whole
// when it fits, else the escaped start that fits (never cut inside a UTF-8
// character or an escape) followed by "... <N bytes>", N being the length of
// the whole text.
std::string quoted(std::string_view text);
// The same, appended to out.
void append_quoted(std::string& out, std::string_view text);

} // namespace orvi::logging
