#pragma once

#include <string>

namespace velmo::connection::http::rest {

// True when a page of this origin (an Origin header value) may use the local
// server: the https origins of the cloud portal and API hosts of both sector
// tables, and the server's own https://localhost:9250 and https://127.0.0.1:9250.
bool is_allowed_origin(const std::string& origin);

} // namespace velmo::connection::http::rest
