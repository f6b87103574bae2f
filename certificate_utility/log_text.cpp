#include "certificate_utility/log_text.hpp"

#include "shared/logging/escaped.hpp"
#include "shared/platform/path_text.hpp"

namespace certificate_utility {

std::string log_text(const std::string& text)
{
    return orvi::logging::escaped(text);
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
