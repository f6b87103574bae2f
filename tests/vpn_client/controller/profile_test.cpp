#include "vpn_client/controller/profile.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using velmo::controller::proxy_settings;

TEST(profile, host_and_port_checks)
{
    struct row {
        std::string value;
        bool host;
        bool port;
    };
    const std::vector<row> rows = {
        {"127.0.0.1", true, false},
        {"::1", true, false},
        {"fe80::1%lo", true, false},
        {"proxy.example.net", true, false},
        {"a-b.c1", true, false},
        {"vpn_1.example.net", true, false},
        {"localhost", true, false},
        {"", false, false},
        {"-bad.example", false, false},
        {"bad-.example", false, false},
        {"two..dots", false, false},
        {"host name", false, false},
        {"host\nremote evil 1", false, false},
        {"host:80", false, false},
        {std::string(64, 'a') + ".example", false, false},
        {"1", true, true},
        {"9255", true, true},
        {"65535", true, true},
        {"65536", true, false},
        {"0", true, false},
        {"080", true, true},
        {"123456", true, false},
        {"+80", false, false},
        {"80 ", false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value);
        EXPECT_EQ(velmo::controller::is_host(r.value), r.host);
        EXPECT_EQ(velmo::controller::is_port(r.value), r.port);
    }
}

TEST(profile, stunnel_configuration_lines)
{
    const std::string head = "sslVersion = all\n"
                             "socket = l:TCP_NODELAY=1\n"
                             "socket = r:TCP_NODELAY=1\n"
                             "[openvpn]\n"
                             "client = yes\n"
                             "accept = 127.0.0.1:9255\n";
    struct row {
        std::string name;
        proxy_settings proxy;
        std::string tail;
    };
    const std::vector<row> rows = {
        {"no proxy", {"false", "http", "basic", "u", "p", "proxy.example", "3128"}, "connect = 203.0.113.7:443\n"},
        {"enabled spelled otherwise", {"True", "http", "none", "", "", "proxy.example", "3128"},
         "connect = 203.0.113.7:443\n"},
        {"http proxy", {"true", "http", "none", "u", "p", "proxy.example", "3128"},
         "connect = proxy.example:3128\nprotocolHost = 203.0.113.7:443\nprotocol = connect\n"},
        {"http proxy with basic", {"true", "http", "basic", "user", "pa ss", "proxy.example", "3128"},
         "connect = proxy.example:3128\nprotocolHost = 203.0.113.7:443\nprotocol = connect\n"
         "protocolAuthentication = basic\nprotocolUsername = user\nprotocolPassword = pa ss\n"},
        {"empty credentials", {"true", "http", "basic", "", "", "proxy.example", "3128"},
         "connect = proxy.example:3128\nprotocolHost = 203.0.113.7:443\nprotocol = connect\n"
         "protocolAuthentication = basic\nprotocolUsername = \nprotocolPassword = \n"},
        {"other proxy type", {"true", "socks", "basic", "u", "p", "proxy.example", "1080"},
         "connect = proxy.example:1080\nprotocolHost = 203.0.113.7:443\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(velmo::controller::stunnel_configuration_text("127.0.0.1", "9255", "203.0.113.7", "443", r.proxy),
                  head + r.tail);
    }
}

} // namespace
