#include "shared/process/line_text.hpp"

#include <cstdio>
#include <stdexcept>

#include <boost/log/trivial.hpp>

namespace orvi::process {

bool whole_line_matches(const boost::regex& pattern, const std::string& line)
{
    try {
        return boost::regex_match(line, pattern);
    } catch (const std::runtime_error& e) {
        BOOST_LOG_TRIVIAL(warning) << "[process_monitor] line of " << line.size()
                                   << " characters not matched: " << e.what();
        return false;
    }
}

std::string escaped(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char code[5];
            std::snprintf(code, sizeof(code), "\\x%02x", byte);
            result += code;
        } else {
            result += c;
        }
    }
    return result;
}

bool contains(const std::string& line, const std::string& text)
{
    return line.find(text) != std::string::npos;
}

} // namespace orvi::process
