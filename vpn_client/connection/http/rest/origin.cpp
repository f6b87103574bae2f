/*
 * Decides which browser origins may call the local REST server, and renders a request's Origin
 * fields as text. The allowed set is built once from two fixed local origins plus the https
 * endpoints of both sector tables. The request check consults that set only when a request carries
 * exactly one Origin field.
 */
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
    // The set is built on the first call, and later calls reuse it. The language makes that first
    // initialisation happen once, even across threads.
    static const std::set<std::string> origins = make_allowed_origins();
    return origins.count(origin) != 0;
}

std::optional<std::string> origin_of(const boost::beast::http::fields& fields)
{
    std::optional<std::string> text;
    const auto range = fields.equal_range(boost::beast::http::field::origin);
    for (auto it = range.first; it != range.second; ++it) {
        // Two fields "a" and "b" give "a, b", while a single field gives its value unchanged.
        text = text ? *text + ", " + std::string(it->value()) : std::string(it->value());
    }
    return text;
}

bool is_allowed_request(const boost::beast::http::fields& fields)
{
    const auto count = fields.count(boost::beast::http::field::origin);
    if (count == 0) {
        return true;
    }
    // Reading the field by name is meaningful only because the count is known to be exactly one
    // here.
    return count == 1 && is_allowed_origin(std::string(fields[boost::beast::http::field::origin]));
}

} // namespace velmo::connection::http::rest
