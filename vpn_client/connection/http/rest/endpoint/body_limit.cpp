#include "vpn_client/connection/http/rest/endpoint/body_limit.hpp"

namespace velmo::connection::http::rest::endpoint {

std::uint64_t body_limit(boost::beast::http::verb method, std::string_view target)
{
    const auto path = target.substr(0, target.find('?'));
    if (method == boost::beast::http::verb::patch && path == "/configuration") {
        return body_limits::configuration;
    }
    return body_limits::other;
}

} // namespace velmo::connection::http::rest::endpoint
