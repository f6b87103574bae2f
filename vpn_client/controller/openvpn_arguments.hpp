#pragma once

#include <string>
#include <variant>
#include <vector>

#include "vpn_client/controller/profile.hpp"

namespace velmo::controller {

// True when OpenVPN reads the proxy credentials from their file: an HTTP
// proxy with basic authentication, not in the stunnel mode (where stunnel
// goes through the proxy).
bool proxy_credentials_passed(const proxy_settings& proxy, const std::string& connection_type);

// The settings OpenVPN's command line is made of.
struct openvpn_settings {
    std::string configuration_path;
    std::string connection_type;
    proxy_settings proxy;
    std::string dev_node;
    // Only set where the proxy credentials are passed.
    std::string proxy_credentials_path;

    // The settings now, for the profile stored at configuration_path.
    static openvpn_settings read(const std::string& configuration_path);

    // True when OpenVPN goes through the proxy (not in the stunnel mode,
    // where stunnel does).
    bool uses_proxy() const;
    // True when OpenVPN reads the proxy credentials from their file.
    bool uses_proxy_credentials() const;
};

// Why OpenVPN cannot be started with the settings, as the start of an error line.
struct openvpn_argument_fault {
    std::string reason;
};

// OpenVPN's arguments for the settings: the profile, the proxy with its
// credentials file, the dev-node. A proxy that is not a host and port, or
// proxy credentials or a dev-node that hold a control character, give the
// fault instead.
std::variant<std::vector<std::string>, openvpn_argument_fault> openvpn_arguments(const openvpn_settings& settings);

} // namespace velmo::controller
