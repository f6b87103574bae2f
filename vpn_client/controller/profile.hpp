#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmo::controller {

// A host name (letters, digits, hyphens and dots, labels of 1 to 63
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

// The marked endpoint of an OpenVPN configuration for the TLS-wrapped mode:
// the last "remote <host> <port> stunnel" of the text.
struct stunnel_remote {
    std::string marked; // from the host to the end of the word stunnel
    std::string host;
    std::string port;
};

// Nothing when the text holds no such line.
std::optional<stunnel_remote> find_stunnel_remote(const std::string& text);

// The text with its first occurrence of what (plain text) replaced.
std::string replace_first(std::string text, const std::string& what, const std::string& with);

// The lines of stunnel's configuration file: accept on host:port, connect to
// remote_host:remote_port directly or through the proxy.
std::string stunnel_configuration_text(const std::string& host, const std::string& port,
                                       const std::string& remote_host, const std::string& remote_port,
                                       const proxy_settings& proxy);

// The configuration text followed by the inline private key block.
std::string with_key_block(const std::string& configuration, const std::string& private_key);

// The path between double quotes, a backslash before every backslash and
// double quote.
std::string quoted_path(const std::string& path);

// "management localhost <port> <quoted path>" and a line feed.
std::string management_line(std::uint16_t port, const std::string& password_file);

} // namespace velmo::controller
