#include "vpn_client/controller/openvpn_arguments.hpp"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace {

using velmo::controller::openvpn_argument_fault;
using velmo::controller::openvpn_settings;
using velmo::controller::proxy_settings;

using arguments = std::vector<std::string>;

const proxy_settings no_proxy{"false", "http", "basic", "user", "pass", "proxy.example", "3128"};
const proxy_settings proxy_over_http{"true", "http", "none", "", "", "proxy.example", "3128"};
const proxy_settings basic_proxy{"true", "http", "basic", "user", "pass", "127.0.0.1", "8080"};
const std::string credentials = "/data/vpn_client_openvpn_basic_auth_credentials.txt";

TEST(openvpn_argument_list, command_line_for_the_settings)
{
    struct row {
        std::string name;
        std::string connection_type;
        proxy_settings proxy;
        std::string dev_node;
        arguments expected; // empty: the fault below
        std::string fault;
    };
    const std::vector<row> rows = {
        {"no proxy", "tcp", no_proxy, "", {"--config", "/data/p.ovpn"}, ""},
        {"udp", "udp", no_proxy, "", {"--config", "/data/p.ovpn"}, ""},
        {"http proxy", "tcp", proxy_over_http, "", {"--config", "/data/p.ovpn", "--http-proxy", "proxy.example", "3128"},
         ""},
        {"http proxy with basic credentials",
         "tcp",
         basic_proxy,
         "",
         {"--config", "/data/p.ovpn", "--http-proxy", "127.0.0.1", "8080", credentials, "basic"},
         ""},
        {"other proxy type: OpenVPN goes direct", "tcp",
         proxy_settings{"true", "socks", "basic", "u", "p", "proxy.example", "1080"}, "",
         arguments{"--config", "/data/p.ovpn"}, ""},
        {"stunnel mode: stunnel goes through the proxy", "stunnel", basic_proxy, "",
         arguments{"--config", "/data/p.ovpn"}, ""},
        {"stunnel mode ignores a proxy it does not pass", "stunnel",
         proxy_settings{"true", "http", "basic", "u\n", "p", "bad host", "x"}, "",
         arguments{"--config", "/data/p.ovpn"}, ""},
        {"dev-node", "tcp", no_proxy, "{ABCD-1234} My TAP",
         arguments{"--config", "/data/p.ovpn", "--dev-node", "{ABCD-1234} My TAP"}, ""},
        {"proxy, credentials and dev-node",
         "udp",
         basic_proxy,
         "tap0",
         {"--config", "/data/p.ovpn", "--http-proxy", "127.0.0.1", "8080", credentials, "basic", "--dev-node", "tap0"},
         ""},
        {"proxy host that is not one", "tcp",
         proxy_settings{"true", "http", "none", "", "", "proxy.example --up /tmp/x", "3128"}, "", arguments{},
         "proxy.host or proxy.port is not a host and port"},
        {"proxy port that is not one", "tcp", proxy_settings{"true", "http", "none", "", "", "proxy.example", "0"}, "",
         arguments{}, "proxy.host or proxy.port is not a host and port"},
        {"line feed in the password", "tcp",
         proxy_settings{"true", "http", "basic", "user", "pass\nx", "proxy.example", "3128"}, "", arguments{},
         "proxy credentials hold a control character"},
        {"control character in the dev-node", "tcp", no_proxy, "tap0\n--up x", arguments{},
         "openvpn.dev-node holds a control character"},
        {"a proxy fault comes before a dev-node fault", "tcp",
         proxy_settings{"true", "http", "none", "", "", "", "3128"}, "tap\r", arguments{},
         "proxy.host or proxy.port is not a host and port"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        openvpn_settings settings{"/data/p.ovpn", r.connection_type, r.proxy, r.dev_node, ""};
        if (settings.uses_proxy_credentials()) {
            settings.proxy_credentials_path = credentials;
        }
        const auto result = velmo::controller::openvpn_arguments(settings);
        if (r.fault.empty()) {
            ASSERT_TRUE(std::holds_alternative<arguments>(result));
            EXPECT_EQ(std::get<arguments>(result), r.expected);
        } else {
            ASSERT_TRUE(std::holds_alternative<openvpn_argument_fault>(result));
            EXPECT_EQ(std::get<openvpn_argument_fault>(result).reason, r.fault);
        }
    }
}

TEST(openvpn_argument_list, proxy_credentials_are_passed_only_to_an_http_proxy_with_basic_outside_stunnel)
{
    struct row {
        proxy_settings proxy;
        std::string connection_type;
        bool passed;
    };
    const std::vector<row> rows = {
        {basic_proxy, "tcp", true},
        {basic_proxy, "udp", true},
        {basic_proxy, "stunnel", false},
        {proxy_over_http, "tcp", false},
        {no_proxy, "tcp", false},
        {proxy_settings{"true", "socks", "basic", "u", "p", "proxy.example", "1080"}, "tcp", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.proxy.enabled + " " + r.proxy.type + " " + r.proxy.method + " " + r.connection_type);
        EXPECT_EQ(velmo::controller::proxy_credentials_passed(r.proxy, r.connection_type), r.passed);
    }
}

} // namespace
