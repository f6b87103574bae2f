#pragma once

#include <cstdint>
#include <regex>
#include <string>

#include <boost/lexical_cast.hpp>

#include "shared/connection/http/url.hpp"

namespace orvi::test {

// The regular expression that states the URL parsing rules; a reference for
// the parser, used on short texts only.
inline orvi::connection::http::url parse_url_with_expression(const std::string& text)
{
    static const std::regex expression("(.*)://(.*?)(?::([0-9]*))?(/.*)", std::regex::ECMAScript);
    orvi::connection::http::url result;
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

} // namespace orvi::test
