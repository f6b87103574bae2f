#pragma once

#include <cstdint>
#include <ostream> // Boost 1.74's string_view (through verb.hpp) needs it whole
#include <string_view>

#include <boost/beast/http/verb.hpp>

namespace velmo::connection::http::rest::endpoint {

// What the endpoints take: a configuration document holds every setting, its
// four paths up to the longest a system allows (4096 bytes) and the proxy's
// credentials, with room; a connect holds two identifiers; no other endpoint
// reads a body.
struct body_limits {
    static constexpr std::uint64_t configuration = 32768;
    static constexpr std::uint64_t other = 4096;
};

// The largest body a request of method to target may have (its query aside).
std::uint64_t body_limit(boost::beast::http::verb method, std::string_view target);

} // namespace velmo::connection::http::rest::endpoint
