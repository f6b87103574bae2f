#include "certificate_utility/log_text.hpp"

#include <cstdio>

#include "shared/logging/escaped.hpp"
#include "shared/platform/path_text.hpp"

namespace certificate_utility {

std::string log_text(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02X", byte);
                out += hex;
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string printed_path(const boost::filesystem::path& path)
{
    std::string quoted = "\"";
    for (const char c : orvi::platform::path_to_utf8(path)) {
        if (c == '"' || c == '&') {
            quoted += '&';
        }
        quoted += c;
    }
    return orvi::logging::escaped(quoted + "\"");
}

} // namespace certificate_utility
