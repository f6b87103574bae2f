/*
 * Checks that route_record builds from three address strings, reports failure through an error
 * code, prints as a "destination, netmask, gateway" line and compares all three addresses. The
 * parse table pairs each input triple with the exact text the stream operator must produce. An
 * empty expected text marks inputs that must set invalid_argument and leave a default record of
 * three IPv4 zero addresses. The equality test changes one field at a time, then the family and
 * the IPv6 scope, so any part left out of the comparison would show.
 */
#include "shared/route/route_record.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

namespace {

using orvi::route::route_record;
namespace ip = boost::asio::ip;

TEST(route_record, parses_three_addresses)
{
    // One table row: the three constructor inputs and the printed form expected from them.
    struct record_case {
        std::string destination;
        std::string netmask;
        std::string gateway;
        std::string printed; // empty: the text constructor fails
    };
    // The rejected rows cover an octet above 255, a word as mask, empty fields, a leading space, a
    // prefix suffix, an embedded NUL kept by the explicit length 13, and a host name; the table
    // expects only a bare literal address to parse.
    const std::vector<record_case> cases = {
        {"10.0.0.0", "255.255.255.0", "10.8.0.1", "destination: 10.0.0.0, netmask: 255.255.255.0, gateway: 10.8.0.1"},
        {"fd00:1::", "ffff:ffff::", "fd00::1", "destination: fd00:1::, netmask: ffff:ffff::, gateway: fd00::1"},
        {"192.168.1.0", "255.255.255.0", "::ffff:10.8.0.1",
         "destination: 192.168.1.0, netmask: 255.255.255.0, gateway: ::ffff:10.8.0.1"},
        {"10.0.0.256", "255.255.255.0", "10.8.0.1", ""},
        {"10.0.0.0", "mask", "10.8.0.1", ""},
        {"10.0.0.0", "255.255.255.0", "", ""},
        {"", "255.255.255.0", "10.8.0.1", ""},
        {" 10.0.0.0", "255.255.255.0", "10.8.0.1", ""},
        {"10.0.0.0/24", "255.255.255.0", "10.8.0.1", ""},
        {std::string("10.0.0.0\0junk", 13), "255.255.255.0", "10.8.0.1", ""},
        {"host.example.net", "255.255.255.0", "10.8.0.1", ""},
    };
    for (const auto& c : cases) {
        // All rows share one body, so the trace names the row that failed.
        SCOPED_TRACE(c.destination + " " + c.netmask + " " + c.gateway);
        // A set code is cleared on success.
        boost::system::error_code error = boost::system::errc::make_error_code(boost::system::errc::io_error);
        const route_record route(c.destination, c.netmask, c.gateway, error);
        std::ostringstream printed;
        printed << route;
        if (c.printed.empty()) {
            EXPECT_TRUE(error);
            EXPECT_EQ(error, boost::system::errc::invalid_argument);
            // A failure must leave every address at its default, not a partly parsed record.
            EXPECT_EQ(route, route_record());
            EXPECT_EQ(printed.str(), "destination: 0.0.0.0, netmask: 0.0.0.0, gateway: 0.0.0.0");
        } else {
            EXPECT_FALSE(error);
            EXPECT_EQ(error.value(), 0);
            EXPECT_EQ(printed.str(), c.printed);
        }
    }
}

TEST(route_record, equality_compares_all_three_addresses)
{
    const auto a = ip::make_address("10.0.0.0");
    const auto m = ip::make_address("255.0.0.0");
    const auto g = ip::make_address("10.8.0.1");
    const route_record route(a, m, g);
    EXPECT_EQ(route, route_record(a, m, g));
    EXPECT_NE(route, route_record(a, m, a));
    EXPECT_NE(route, route_record(m, m, g));
    EXPECT_NE(route, route_record(a, a, g));
    // Same value, other family.
    EXPECT_NE(route_record(), route_record(ip::address(ip::address_v6()), ip::address(), ip::address()));
    // Same IPv6 value, other scope.
    ip::address_v6 scoped = ip::make_address_v6("fe80::1");
    // A nonzero scope id makes this address differ from the plain fe80::1 only in scope, and the
    // records must then compare unequal.
    scoped.scope_id(3);
    const auto plain = ip::make_address("fe80::1");
    EXPECT_NE(route_record(plain, plain, plain), route_record(plain, plain, ip::address(scoped)));
    // The default record holds IPv4 zeros, not IPv6 ones; the printed failure text above depends
    // on this too.
    EXPECT_EQ(route_record().destination.to_string(), "0.0.0.0");
    EXPECT_TRUE(route_record().gateway.is_v4());
}

} // namespace
