/*
 * Escapes control bytes in a string so that it stays on a single log line.
 */
#include "shared/logging/log_text.hpp"

namespace orvi::logging {

std::string log_text(boost::string_view text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default:
            // Byte 0x1b becomes "\x1b" (high nibble 1, low nibble b). Bytes from 0x80 up pass
            // unchanged.
            if (c < 0x20 || c == 0x7f) {
                out += "\\x";
                out += digits[c >> 4];
                out += digits[c & 0x0f];
            } else {
                out += ch;
            }
        }
    }
    return out;
}

} // namespace orvi::logging
