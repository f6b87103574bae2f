#pragma once

#include <map>
#include <string>

#include "shared/connection/http/url.hpp"

namespace orvi::connection::http::rest {

// A link document: links with a target "href" and a relation name "rel".
class idiscovery {
public:
    virtual std::string to_json(bool pretty) const = 0;
    virtual std::string to_xml() const = 0;
    virtual void add_link(const std::string& scheme, const std::string& host, const std::string& path,
                          const std::string& rel) = 0;
    virtual url get_link(const std::string& rel) const = 0;
    virtual url find_link(const std::string& rel) const = 0;
    virtual url resolve_link(const std::string& rel, const std::map<std::string, std::string>& parameters) const = 0;

protected:
    virtual ~idiscovery() = default;
};

} // namespace orvi::connection::http::rest
