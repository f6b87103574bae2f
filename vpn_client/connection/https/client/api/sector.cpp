/*
 * Constructs sectors and looks them up by exact key, returning copies so callers keep no reference
 * into the table.
 */
#include "vpn_client/connection/https/client/api/sector.hpp"

namespace velmo::connection::https::client::api {

sector::sector(orvi::connection::http::url endpoint, std::string version, std::string application)
    : endpoint(std::move(endpoint)), version(std::move(version)), application(std::move(application))
{
}

std::optional<sector> find_sector(const sector_table& table, const std::string& key)
{
    const auto row = table.find(key);
    if (row == table.end()) {
        return std::nullopt;
    }
    // The row's sector is copied into the optional; a missing key yields an empty one.
    return row->second;
}

} // namespace velmo::connection::https::client::api
