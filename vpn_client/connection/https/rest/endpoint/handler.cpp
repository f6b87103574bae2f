/*
 * Builds discovery with the https and wss schemes; the default constructor hands the base
 * shared_table<handler>(), and the private prototype one is left for the base, a friend.
 */
#include "vpn_client/connection/https/rest/endpoint/handler.hpp"

namespace velmo::connection::https::rest::endpoint {

handler::handler()
    : velmo::connection::http::rest::endpoint::handler(shared_table<handler>())
{
}

handler::handler(prototype tag)
    : velmo::connection::http::rest::endpoint::handler(tag)
{
}

handler::~handler() = default;

orvi::connection::http::rest::discovery handler::make_discovery(const std::string& host) const
{
    return build_discovery("https", "wss", host);
}

} // namespace velmo::connection::https::rest::endpoint
