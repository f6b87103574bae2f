#include "shared/logging/escaped.hpp"

#include "shared/logging/unsafe_character.hpp"

namespace orvi::logging {

namespace {

void append_hex(std::string& out, unsigned char c)
{
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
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
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto unsafe = unsafe_character_size(text, i);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (unsafe != 0) {
            for (std::size_t k = 0; k < unsafe; ++k) {
                append_hex(out, static_cast<unsigned char>(text[i + k]));
            }
            i += unsafe - 1;
        } else {
            out += static_cast<char>(c);
        }
    }
}

std::string length_only(std::string_view text)
{
    return "<" + std::to_string(text.size()) + (text.size() == 1 ? " byte>" : " bytes>");
}

} // namespace orvi::logging
