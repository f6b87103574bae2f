/*
 * Unwraps a sector lookup, turning a missing key into an exception whose text names the key.
 */
#include "vpn_client/connection/https/client/api/send_request.hpp"

#include <stdexcept>

namespace velmo::connection::https::client::api {

sector require_sector(std::optional<sector> found, const std::string& key)
{
    if (!found) {
        throw std::runtime_error("unknown sector '" + key + "'");
    }
    return std::move(*found);
}

} // namespace velmo::connection::https::client::api
