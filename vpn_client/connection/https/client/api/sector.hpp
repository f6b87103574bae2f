#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "shared/connection/http/url.hpp"

namespace velmo::connection::https::client::api {

// Where a cloud API answers, its version and our application identifier there.
struct sector {
    orvi::connection::http::url endpoint;
    std::string version;
    std::string application;

    sector(orvi::connection::http::url endpoint, std::string version, std::string application);
};

// Sector key (compared byte for byte) to sector.
using sector_table = std::unordered_map<std::string, sector>;

// A copy of the row whose key equals the given key exactly.
std::optional<sector> find_sector(const sector_table& table, const std::string& key);

} // namespace velmo::connection::https::client::api
