#pragma once

#include <cstdint>
#include <string>

namespace orvi::connection::http {

// Scheme, host, port and path (with query) of one endpoint.
struct url {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    std::string path;

    url() = default;
    url(std::string scheme, std::string host, std::uint16_t port, std::string path);
    // Throws boost::bad_lexical_cast unless port is a decimal number from 0 to 65535.
    url(std::string scheme, std::string host, const std::string& port, std::string path);

    // Reads "scheme://host[:port]/path" from the first line of the text that
    // holds one; an unreadable text gives the default (invalid) record. A
    // missing or bad port becomes 443 for "https" and 80 for anything else.
    static url parse(const std::string& text);

    // True when scheme, host and path are all non-empty.
    bool valid() const;

    // scheme://host[:port]path, the port only when it is not 0.
    std::string to_string() const;
};

} // namespace orvi::connection::http
