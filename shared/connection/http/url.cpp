#include "shared/connection/http/url.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include <boost/lexical_cast.hpp>

namespace orvi::connection::http {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_line_break(char c)
{
    return c == '\n' || c == '\r';
}

// The parts of one match, as views into the parsed text.
struct match {
    std::string_view scheme;
    std::string_view host;
    std::string_view port;
    std::string_view path;
};

// Matches one line (no line breaks) against scheme "://" host [":" digits] "/" path,
// the scheme as long and the host as short as possible. Every step is one pass.
std::optional<match> match_line(std::string_view line)
{
    static constexpr std::string_view separator = "://";
    const auto last_slash = line.rfind('/');
    if (last_slash == std::string_view::npos || last_slash < separator.size()) {
        return std::nullopt;
    }
    // The longest scheme: the last "://" that still has a "/" after it.
    const auto at = line.rfind(separator, last_slash - separator.size());
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    match result;
    result.scheme = line.substr(0, at);
    const auto rest = line.substr(at + separator.size());
    const auto slash = rest.find('/');
    // The shortest host: it ends at the first "/", or at the ":" of a digit
    // run that reaches that "/".
    auto host_end = slash;
    const auto colon = rest.rfind(':', slash == 0 ? std::string_view::npos : slash - 1);
    if (slash > 0 && colon != std::string_view::npos && colon < slash &&
        std::all_of(rest.begin() + colon + 1, rest.begin() + slash, is_digit)) {
        host_end = colon;
        result.port = rest.substr(colon + 1, slash - colon - 1);
    }
    result.host = rest.substr(0, host_end);
    result.path = rest.substr(slash);
    return result;
}

std::uint16_t port_from_text(const std::string& text)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) {
        throw boost::bad_lexical_cast(typeid(std::string), typeid(std::uint16_t));
    }
    return boost::lexical_cast<std::uint16_t>(text);
}

} // namespace

url::url(std::string scheme, std::string host, std::uint16_t port, std::string path)
    : scheme(std::move(scheme)), host(std::move(host)), port(port), path(std::move(path))
{
}

url::url(std::string scheme, std::string host, const std::string& port, std::string path)
    : scheme(std::move(scheme)), host(std::move(host)), port(port_from_text(port)), path(std::move(path))
{
}

url url::parse(const std::string& text)
{
    url result;
    std::string_view rest(text.c_str()); // up to the first NUL
    std::optional<match> found;
    while (!found && !rest.empty()) {
        const auto end = std::find_if(rest.begin(), rest.end(), is_line_break) - rest.begin();
        found = match_line(rest.substr(0, end));
        rest.remove_prefix(std::min<std::size_t>(rest.size(), end + 1));
    }
    if (!found) {
        return result;
    }
    result.scheme = std::string(found->scheme);
    result.host = std::string(found->host);
    try {
        result.port = port_from_text(std::string(found->port));
    } catch (const boost::bad_lexical_cast&) {
        result.port = result.scheme == "https" ? 443 : 80;
    }
    result.path = std::string(found->path);
    return result;
}

bool url::valid() const
{
    return !scheme.empty() && !host.empty() && !path.empty();
}

std::string url::to_string() const
{
    std::string text = scheme + "://" + host;
    if (port != 0) {
        text += ":" + std::to_string(port);
    }
    return text + path;
}

} // namespace orvi::connection::http
