#pragma once

#include <cstddef>
#include <string_view>

namespace orvi::logging {

// The size in bytes of the character at text[at] when it is one that could
// end a line or start a forged one in a reader: a C0 control or DEL (1), a C1
// control as UTF-8 (2, NEL among them), U+2028 LINE SEPARATOR or U+2029
// PARAGRAPH SEPARATOR (3); 0 for any other byte. Inline: the log lines of
// every request go through it byte by byte.
inline std::size_t unsafe_character_size(std::string_view text, std::size_t at)
{
    const auto byte = [&text](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    if (at >= text.size()) {
        return 0;
    }
    const auto c = byte(at);
    if (c < 0x20 || c == 0x7f) {
        return 1;
    }
    if (c == 0xc2 && byte(at + 1) >= 0x80 && byte(at + 1) <= 0x9f) {
        return 2;
    }
    if (c == 0xe2 && byte(at + 1) == 0x80 && (byte(at + 2) == 0xa8 || byte(at + 2) == 0xa9)) {
        return 3;
    }
    return 0;
}

// True when the text holds such a character anywhere.
bool has_unsafe_character(std::string_view text);

} // namespace orvi::logging
