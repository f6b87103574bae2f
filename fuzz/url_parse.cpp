// url::parse on any text: no crash, linear, and the same result as the
// regular expression that states its rules (on short texts).
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include <boost/lexical_cast.hpp>

#include "shared/connection/http/url.hpp"

namespace {

using orvi::connection::http::url;

url parse_with_expression(const std::string& text)
{
    static const std::regex expression("(.*)://(.*?)(?::([0-9]*))?(/.*)", std::regex::ECMAScript);
    url result;
    std::smatch match;
    const std::string line(text.c_str());
    if (!std::regex_search(line, match, expression)) {
        return result;
    }
    result.scheme = match[1];
    result.host = match[2];
    try {
        result.port = boost::lexical_cast<std::uint16_t>(match[3].str());
    } catch (const boost::bad_lexical_cast&) {
        result.port = result.scheme == "https" ? 443 : 80;
    }
    result.path = match[4];
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const url parsed = url::parse(text);
    const std::string written = parsed.to_string();
    if (parsed.valid() && parsed.path.front() != '/') {
        __builtin_trap();
    }
    if (size <= 128) {
        const url expected = parse_with_expression(text);
        if (parsed.scheme != expected.scheme || parsed.host != expected.host || parsed.port != expected.port ||
            parsed.path != expected.path) {
            __builtin_trap();
        }
    }
    return 0;
}
