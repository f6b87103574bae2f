#include "vpn_client/controller/openvpn_arguments.hpp"

#include "shared/logging/unsafe_character.hpp"
#include "vpn_client/configuration/configuration.hpp"
#include "vpn_client/controller/generated_files.hpp"
#include "vpn_client/controller/proxy_check.hpp"

namespace velmo::controller {

bool proxy_credentials_passed(const proxy_settings& proxy, const std::string& connection_type)
{
    return proxy.basic() && connection_type != "stunnel";
}

openvpn_settings openvpn_settings::read(const std::string& configuration_path)
{
    using velmo::configuration::configuration;
    const auto& settings = configuration::instance();
    openvpn_settings read;
    read.configuration_path = configuration_path;
    read.connection_type = settings.get(configuration::connection_type);
    read.proxy = proxy_settings::read();
    read.dev_node = settings.get(configuration::openvpn_dev_node);
    if (read.uses_proxy_credentials()) {
        read.proxy_credentials_path = basic_auth_credentials_path().string();
    }
    return read;
}

bool openvpn_settings::uses_proxy() const
{
    return proxy.http() && connection_type != "stunnel";
}

bool openvpn_settings::uses_proxy_credentials() const
{
    return proxy_credentials_passed(proxy, connection_type);
}

std::variant<std::vector<std::string>, openvpn_argument_fault> openvpn_arguments(const openvpn_settings& settings)
{
    std::vector<std::string> arguments{"--config", settings.configuration_path};
    if (settings.uses_proxy()) {
        if (auto fault = proxy_fault(settings.proxy)) {
            return openvpn_argument_fault{std::move(*fault)};
        }
        arguments.insert(arguments.end(), {"--http-proxy", settings.proxy.host, settings.proxy.port});
        if (settings.uses_proxy_credentials()) {
            arguments.insert(arguments.end(), {settings.proxy_credentials_path, "basic"});
        }
    }
    if (!settings.dev_node.empty()) {
        if (orvi::logging::has_unsafe_character(settings.dev_node)) {
            return openvpn_argument_fault{"openvpn.dev-node holds a control character"};
        }
        arguments.insert(arguments.end(), {"--dev-node", settings.dev_node});
    }
    return arguments;
}

} // namespace velmo::controller
