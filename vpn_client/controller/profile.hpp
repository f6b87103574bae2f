#pragma once

#include <string>

namespace velmo::controller {

// A host name (letters, digits, hyphens, underscores and dots, labels of 1 to 63
// characters, 253 at most) or an IPv4 or IPv6 literal.
bool is_host(const std::string& value);
// Decimal digits only, 1 to 65535.
bool is_port(const std::string& value);

// The proxy settings as they were when read.
struct proxy_settings {
    std::string enabled;
    std::string type;
    std::string method;
    std::string username;
    std::string password;
    std::string host;
    std::string port;

    // Reads all seven from the configuration now.
    static proxy_settings read();

    bool on() const { return enabled == "true"; }
    bool http() const { return on() && type == "http"; }
    bool basic() const { return http() && method == "basic"; }
};

// The lines of stunnel's configuration file: accept on host:port, connect to
// remote_host:remote_port directly or through the proxy.
std::string stunnel_configuration_text(const std::string& host, const std::string& port,
                                       const std::string& remote_host, const std::string& remote_port,
                                       const proxy_settings& proxy);

} // namespace velmo::controller
