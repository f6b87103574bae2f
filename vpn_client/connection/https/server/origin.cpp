/*
 * Builds, once, the set of origins allowed to use the local server: two fixed localhost origins
 * plus one https origin per sector endpoint of both API generations, matched by exact string.
 */
#include "vpn_client/connection/https/server/origin.hpp"

#include <set>
#include <string>

#include "vpn_client/connection/https/client/api/tovra/sector_table.hpp"
#include "vpn_client/connection/https/client/api/v2/sector_table.hpp"

namespace velmo::connection::https::server {

namespace {

std::set<std::string, std::less<>> allowed_origins()
{
    std::set<std::string, std::less<>> origins{"https://localhost:9250", "https://127.0.0.1:9250"};
    const auto add = [&origins](const client::api::sector_table& table) {
        for (const auto& row : table) {
            const auto& endpoint = row.second.endpoint;
            if (endpoint.scheme == "https" && !endpoint.host.empty()) {
                std::string origin = "https://" + endpoint.host;
                if (endpoint.port != 0 && endpoint.port != 443) {
                    origin += ":" + std::to_string(endpoint.port);
                }
                origins.insert(origin);
            }
        }
    };
    add(client::api::tovra::sectors());
    add(client::api::v2::sectors());
    return origins;
}

} // namespace

bool is_allowed_origin(std::string_view origin)
{
    // Built on the first call and then shared; std::less<> lets find take the string_view without
    // building a string.
    static const auto origins = allowed_origins();
    return origins.find(origin) != origins.end();
}

} // namespace velmo::connection::https::server
