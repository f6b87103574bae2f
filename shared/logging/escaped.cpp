#include "shared/logging/escaped.hpp"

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
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            append_hex(out, c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080 to U+009F, among them NEL, which some readers take for a line end.
            append_hex(out, c);
            append_hex(out, static_cast<unsigned char>(text[++i]));
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            // U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR.
            for (int k = 0; k < 3; ++k) {
                append_hex(out, static_cast<unsigned char>(text[i + k]));
            }
            i += 2;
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
