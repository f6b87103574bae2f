/*
 * Makes text fit for one log line by walking it one UTF-8 sequence at a time. utf8_sequence gives
 * a well-formed sequence's length and code point, or 0. CR and LF become named escapes, unsafe
 * characters and malformed bytes become \xNN per byte, and everything else is copied. length_only
 * names text by its size.
 */
#include "shared/logging/escaped.hpp"

#include "shared/logging/unsafe_character.hpp"

namespace orvi::logging {

namespace {

void append_hex(std::string& out, unsigned char c)
{
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    // High nibble, then low: byte 0x1b gives "\x1b".
    out += digits[c >> 4];
    out += digits[c & 0x0f];
}

} // namespace

std::string escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

void append_escaped(std::string& out, std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t length = utf8_sequence(text, i, c);
        if (length == 0) {
            // Not UTF-8: the byte alone, so that no reader joins it with what follows.
            append_hex(out, static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (is_unsafe_character(c)) {
            for (std::size_t k = 0; k < length; ++k) {
                append_hex(out, static_cast<unsigned char>(text[i + k]));
            }
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
}

std::string length_only(std::string_view text)
{
    // "<1 byte>" for one byte, otherwise "<N bytes>", including "<0 bytes>".
    return "<" + std::to_string(text.size()) + (text.size() == 1 ? " byte>" : " bytes>");
}

} // namespace orvi::logging
