#include "vpn_client/controller/profile.hpp"

#include <boost/asio/ip/address.hpp>

#include "vpn_client/configuration/configuration.hpp"

namespace velmo::controller {

namespace {

bool is_label_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_host_name(const std::string& value)
{
    if (value.empty() || value.size() > 253) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const auto end = value.find('.', start);
        const auto label = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (char c : label) {
            if (!is_label_character(c)) {
                return false;
            }
        }
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

} // namespace

bool is_host(const std::string& value)
{
    boost::system::error_code error;
    boost::asio::ip::make_address(value, error);
    return !error || is_host_name(value);
}

bool is_port(const std::string& value)
{
    if (value.empty() || value.size() > 5) {
        return false;
    }
    unsigned long number = 0;
    for (char c : value) {
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    return number >= 1 && number <= 65535;
}

proxy_settings proxy_settings::read()
{
    using velmo::configuration::configuration;
    const auto& settings = configuration::instance();
    proxy_settings proxy;
    proxy.enabled = settings.get(configuration::proxy_enabled);
    proxy.type = settings.get(configuration::proxy_type);
    proxy.method = settings.get(configuration::proxy_authentication_method);
    proxy.username = settings.get(configuration::proxy_authentication_username);
    proxy.password = settings.get(configuration::proxy_authentication_password);
    proxy.host = settings.get(configuration::proxy_host);
    proxy.port = settings.get(configuration::proxy_port);
    return proxy;
}

std::string stunnel_configuration_text(const std::string& host, const std::string& port,
                                       const std::string& remote_host, const std::string& remote_port,
                                       const proxy_settings& proxy)
{
    std::string text = "sslVersion = all\n"
                       "socket = l:TCP_NODELAY=1\n"
                       "socket = r:TCP_NODELAY=1\n"
                       "[openvpn]\n"
                       "client = yes\n";
    text += "accept = " + host + ":" + port + "\n";
    if (!proxy.on()) {
        text += "connect = " + remote_host + ":" + remote_port + "\n";
        return text;
    }
    text += "connect = " + proxy.host + ":" + proxy.port + "\n";
    text += "protocolHost = " + remote_host + ":" + remote_port + "\n";
    if (proxy.http()) {
        text += "protocol = connect\n";
        if (proxy.basic()) {
            text += "protocolAuthentication = basic\n";
            text += "protocolUsername = " + proxy.username + "\n";
            text += "protocolPassword = " + proxy.password + "\n";
        }
    }
    return text;
}

} // namespace velmo::controller
