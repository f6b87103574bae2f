#pragma once

#include <string_view>

namespace velmo::connection::https::server {

// True when a page of this origin may use the local server: the https
// origins of the cloud sectors (API and portal hosts) and the server's own.
bool is_allowed_origin(std::string_view origin);

} // namespace velmo::connection::https::server
