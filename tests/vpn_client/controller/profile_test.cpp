#include "vpn_client/controller/profile.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using velmo::controller::find_stunnel_remote;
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

TEST(profile, stunnel_remote_line)
{
    struct row {
        std::string text;
        std::optional<std::vector<std::string>> found; // marked, host, port
    };
    const std::vector<row> rows = {
        {"client\nremote 203.0.113.7 443 stunnel\n", {{"203.0.113.7 443 stunnel", "203.0.113.7", "443"}}},
        {"remote h 1 stunnel", {{"h 1 stunnel", "h", "1"}}},
        // The last line wins.
        {"remote a.example 1 stunnel\nremote b.example 2 stunnel\n", {{"b.example 2 stunnel", "b.example", "2"}}},
        {"#remote h 1 stunnel\n", {{"h 1 stunnel", "h", "1"}}},
        {"remote h 1 stunnelx trailing\n", {{"h 1 stunnel", "h", "1"}}},
        {"remote\th 1\t\tstunnel\n", {{"h 1\t\tstunnel", "h", "1"}}},
        {"remote h  1 stunnel\n", std::nullopt},
        {"remote h 1a stunnel\n", std::nullopt},
        {"remote h 1\n", std::nullopt},
        {"client\nremote vpn.example.invalid 1194\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        const auto remote = find_stunnel_remote(r.text);
        ASSERT_EQ(remote.has_value(), r.found.has_value());
        if (remote) {
            EXPECT_EQ(remote->marked, (*r.found)[0]);
            EXPECT_EQ(remote->host, (*r.found)[1]);
            EXPECT_EQ(remote->port, (*r.found)[2]);
        }
    }
}

TEST(profile, stunnel_rewrite_replaces_the_first_occurrence_only)
{
    using velmo::controller::replace_first;
    const std::string text = "remote h 1 stunnel # first\nremote h 1 stunnel\n";
    const auto remote = find_stunnel_remote(text);
    ASSERT_TRUE(remote);
    EXPECT_EQ(replace_first(text, remote->marked, "127.0.0.1 9255"),
              "remote 127.0.0.1 9255 # first\nremote h 1 stunnel\n");
    EXPECT_EQ(replace_first("abc", "x", "y"), "abc");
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

TEST(profile, key_block_and_management_line)
{
    const std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    EXPECT_EQ(velmo::controller::with_key_block("client\ndev tap", key),
              "client\ndev tap\n<key>\n" + key + "\n</key>\n");
    EXPECT_EQ(velmo::controller::with_key_block("client\n", key), "client\n\n<key>\n" + key + "\n</key>\n");

    EXPECT_EQ(velmo::controller::management_line(9251, R"(C:\ProgramData\ORVI\VPN Client\m.txt)"),
              R"(management localhost 9251 "C:\\ProgramData\\ORVI\\VPN Client\\m.txt")"
              "\n");
    EXPECT_EQ(velmo::controller::quoted_path(R"(/a "b"/c)"), R"("/a \"b\"/c")");
    EXPECT_EQ(velmo::controller::management_line(9251, ""), "management localhost 9251 \"\"\n");
}

} // namespace
