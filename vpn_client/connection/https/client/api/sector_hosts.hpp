#pragma once

namespace velmo::connection::https::client::api::sector_hosts {

// The development API's host and port are build settings, so test builds
// reach a local server.
inline constexpr const char* development_api = ORVI_DEVELOPMENT_API_HOST;
inline constexpr const char* development_api_port = ORVI_DEVELOPMENT_API_PORT;

inline constexpr const char* production_api = "api.eu1.example.net";
inline constexpr const char* production_portal = "portal.eu1.example.net";
inline constexpr const char* partner_a_api = "api.partner-a.example.net";
inline constexpr const char* partner_b = "vpn.partner-b.example.net";
inline constexpr const char* partner_c = "vpn.partner-c.example.net";
inline constexpr const char* partner_d = "vpn.partner-d.example.net";

} // namespace velmo::connection::https::client::api::sector_hosts
