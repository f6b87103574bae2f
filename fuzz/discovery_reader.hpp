#pragma once

// Reads a discovery document from fuzz input and uses every operation on it;
// the readers' own exceptions are the expected failures.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include <boost/log/core.hpp>

#include "shared/connection/http/rest/discovery.hpp"

namespace orvi::fuzz {

inline void exercise_discovery(const std::function<connection::http::rest::discovery()>& read)
{
    boost::log::core::get()->set_logging_enabled(false);
    try {
        auto document = read();
        for (const char* rel : {"Agent", "UserConfiguration", "MyUserVpnConfigList", ""}) {
            document.get_link(rel);
            document.resolve_link(rel, {{"publicId", "p"}, {"companyId", "c"}, {"", "e"}});
        }
        document.add_link("wss", "localhost:9250", "/", "StatusWebSocket");
        document.to_xml();
        document.to_json(true);
    } catch (const std::exception&) {
    }
}

} // namespace orvi::fuzz
