#pragma once

#include <optional>
#include <string>

#include "vpn_client/connection/https/client/api/sector.hpp"

namespace velmo::connection::https::client::api::v2 {

// The sectors of this API generation (version "2"), built at static
// initialisation and never changed.
const api::sector_table& sectors();

// A copy of the row whose key equals the given key exactly.
std::optional<api::sector> find_sector(const std::string& key);

} // namespace velmo::connection::https::client::api::v2
