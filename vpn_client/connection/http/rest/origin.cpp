#include "vpn_client/connection/http/rest/origin.hpp"

#include <set>

#include "vpn_client/connection/https/client/api/tovra/sector_table.hpp"
#include "vpn_client/connection/https/client/api/v2/sector_table.hpp"

namespace velmo::connection::http::rest {

namespace {

namespace api = velmo::connection::https::client::api;

std::set<std::string> make_allowed_origins()
{
    std::set<std::string> origins{"https://localhost:9250", "https://127.0.0.1:9250"};
    for (const auto* table : {&api::tovra::sectors(), &api::v2::sectors()}) {
        for (const auto& row : *table) {
            const auto& endpoint = row.second.endpoint;
            if (endpoint.scheme != "https") {
                continue;
            }
            // A browser leaves the scheme's default port out of the origin.
            origins.insert("https://" + endpoint.host +
                           (endpoint.port == 443 || endpoint.port == 0 ? "" : ":" + std::to_string(endpoint.port)));
        }
    }
    return origins;
}

} // namespace

bool is_allowed_origin(const std::string& origin)
{
    static const std::set<std::string> origins = make_allowed_origins();
    return origins.count(origin) != 0;
}

} // namespace velmo::connection::http::rest
