#pragma once

#include <cstddef>
#include <string_view>

namespace orvi::logging {

// The length of the well-formed UTF-8 sequence at text[at] and its code point
// (no overlong form, no surrogate, nothing above U+10FFFF); 0 when the bytes
// there are not one, or at is past the end.
inline std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& code_point)
{
    if (at >= text.size()) {
        return 0;
    }
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        minimum = 0x80;
        code_point = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        minimum = 0x800;
        code_point = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        minimum = 0x10000;
        code_point = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() - at < length) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xc0) != 0x80) {
            return 0;
        }
        code_point = (code_point << 6) | (next & 0x3f);
    }
    if (code_point < minimum || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff)) {
        return 0;
    }
    return length;
}

// Characters that end a line for some reader, start a forged one, or change
// the order in which the rest of it is shown: C0, DEL, C1, the line and
// paragraph separators and the bidirectional controls.
inline bool is_unsafe_character(char32_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0x061c || c == 0x200e ||
           c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// The size in bytes of the character at text[at] when it is such a character
// (1 for C0 and DEL, 2 for C1 as UTF-8, 3 for the separators, ...); 0 for
// any other character, for bytes that are not UTF-8 and past the end.
// Inline: the log lines of every request go through it.
inline std::size_t unsafe_character_size(std::string_view text, std::size_t at)
{
    char32_t c = 0;
    const auto length = utf8_sequence(text, at, c);
    return length != 0 && is_unsafe_character(c) ? length : 0;
}

// True when the text holds such a character anywhere.
bool has_unsafe_character(std::string_view text);

} // namespace orvi::logging
