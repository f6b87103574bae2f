#include "vpn_client/controller/proxy_check.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using velmo::controller::proxy_settings;

const std::string not_host_and_port = "proxy.host or proxy.port is not a host and port";
const std::string control_character = "proxy credentials hold a control character";

TEST(proxy_check, what_may_reach_a_command_line_or_file)
{
    struct row {
        std::string name;
        proxy_settings proxy;
        std::string fault; // empty: none
    };
    const std::vector<row> rows = {
        {"off, whatever its values", {"false", "http", "basic", "u\n", "p", "bad host", "0"}, ""},
        {"enabled spelled otherwise", {"True", "http", "basic", "u", "p", "bad host", "x"}, ""},
        {"http without authentication", {"true", "http", "none", "u\r", "p\n", "proxy.example", "3128"}, ""},
        {"http with basic", {"true", "http", "basic", "user", "pa ss", "127.0.0.1", "3128"}, ""},
        {"UTF-8 credentials", {"true", "http", "basic", "J\xc3\xbcrgen", "\xe2\x82\xac", "::1", "8080"}, ""},
        {"other type: host and port still count", {"true", "socks", "basic", "u\n", "p", "proxy.example", "1080"},
         ""},
        {"other type with a bad host", {"true", "socks", "none", "", "", "a b", "1080"}, not_host_and_port},
        {"bad host", {"true", "http", "none", "", "", "proxy.example\nremote evil 1", "3128"}, not_host_and_port},
        {"empty host", {"true", "http", "none", "", "", "", "3128"}, not_host_and_port},
        {"port out of range", {"true", "http", "none", "", "", "proxy.example", "65536"}, not_host_and_port},
        {"host checked before credentials", {"true", "http", "basic", "u\n", "p", "proxy.example", ""},
         not_host_and_port},
        {"line feed in the user name", {"true", "http", "basic", "u\nx", "p", "proxy.example", "3128"},
         control_character},
        {"carriage return in the password", {"true", "http", "basic", "u", "p\r", "proxy.example", "3128"},
         control_character},
        {"C1 control in the password", {"true", "http", "basic", "u", "p\xc2\x85", "proxy.example", "3128"},
         control_character},
        {"NUL in the password", {"true", "http", "basic", "u", std::string("p\0q", 3), "proxy.example", "3128"},
         control_character},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto fault = velmo::controller::proxy_fault(r.proxy);
        EXPECT_EQ(fault.value_or(""), r.fault);
    }
}

} // namespace
