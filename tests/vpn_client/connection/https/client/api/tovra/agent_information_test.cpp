/*
 * Checks parse_agent_information, which reads agent, company, VPN address and route data from a
 * cloud ptree into an agent_information, and the stream output of that struct. Most tests start
 * from the complete JSON fixture, change one node, and check the error code and which route fields
 * were filled, failures included. The output tests fix the exact printed layout and require text
 * from the cloud to be escaped so it stays on one line.
 */
#include "vpn_client/connection/https/client/api/tovra/agent_information.hpp"

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "shared/auxiliary/ptree_text.hpp"
#include "tests/support/program_data.hpp"

namespace {

using velmo::connection::https::client::api::tovra::agent_information;
using velmo::connection::https::client::api::tovra::parse_agent_information;
using boost::property_tree::ptree;
using orvi::route::route_record;
namespace ip = boost::asio::ip;

// Loads a fresh tree on each call, so one case's changes never leak into the next.
ptree fixture()
{
    return orvi::auxiliary::ptree_from_json(
        orvi::test::read_file(std::string(ORVI_TEST_DATA_DIR) + "/cloud/tovra_agent.json"));
}

// Renders through operator<<, so the tests compare the exact printed text.
std::string text_of(const agent_information& information)
{
    std::ostringstream out;
    out << information;
    return out.str();
}

TEST(agent_information, reads_a_complete_response)
{
    boost::system::error_code error;
    const agent_information information = parse_agent_information(fixture(), error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(information.agent_id, "a1b2c3d4e5f6");
    EXPECT_EQ(information.agent_name, "Plant gateway 7");
    EXPECT_EQ(information.company_id, "c0ffee123456");
    EXPECT_EQ(information.company_name, "Acme Water");
    EXPECT_EQ(information.vpn_address, ip::make_address("10.8.0.6"));
    // Every route expects the VPN address as its gateway.
    const auto gateway = ip::make_address("10.8.0.6");
    ASSERT_TRUE(information.lan_route);
    EXPECT_EQ(*information.lan_route,
              route_record(ip::make_address("192.168.10.0"), ip::make_address("255.255.255.0"), gateway));
    ASSERT_TRUE(information.subnet_routes);
    EXPECT_EQ(*information.subnet_routes,
              (std::vector<route_record>{
                  {ip::make_address("172.16.0.0"), ip::make_address("255.255.0.0"), gateway},
                  {ip::make_address("10.20.30.0"), ip::make_address("255.255.255.128"), gateway}}));

    // Fixed layout: two spaces of indent per level, a Routes section with LAN before Subnets, and
    // each subnet entry opened by a dash.
    EXPECT_EQ(text_of(information), "Agent Information:\n"
                                    "  Agent ID: a1b2c3d4e5f6\n"
                                    "  Agent Name: Plant gateway 7\n"
                                    "  Company ID: c0ffee123456\n"
                                    "  Company Name: Acme Water\n"
                                    "  VPN Address: 10.8.0.6\n"
                                    "  Routes:\n"
                                    "    LAN:\n"
                                    "      destination: 192.168.10.0\n"
                                    "      netmask: 255.255.255.0\n"
                                    "      gateway: 10.8.0.6\n"
                                    "    Subnets:\n"
                                    "      - destination: 172.16.0.0\n"
                                    "        netmask: 255.255.0.0\n"
                                    "        gateway: 10.8.0.6\n"
                                    "      - destination: 10.20.30.0\n"
                                    "        netmask: 255.255.255.128\n"
                                    "        gateway: 10.8.0.6\n");
}

// change edits the fixture. fails expects invalid_argument. lan and subnets give the route fields
// expected afterwards, even when parsing fails.
struct parse_case {
    std::string name;
    std::function<void(ptree&)> change;
    bool fails;
    bool lan;
    int subnets; // -1: no list
};

TEST(agent_information, response_variants)
{
    // An empty node for LAN or subnets, or LAN given as the text null, means no route and no list,
    // but a removed node fails, so presence and emptiness differ. Missing ids, company name or VPN
    // session leave no routes, and a missing subnet node fails with the LAN already read. A bad
    // LAN network or netmask value fails with lan_route still set, while a missing netmask leaves
    // it unset. Subnets are kept up to the first bad entry: one after a bad second entry, an empty
    // list after a bad first.
    const std::vector<parse_case> cases = {
        {"empty LAN and subnet list",
         [](ptree& t) {
             t.put_child("data.config.routerLan", ptree());
             t.put_child("data.config.routerAddSubnets", ptree());
         },
         false, false, -1},
        {"LAN only", [](ptree& t) { t.put_child("data.config.routerAddSubnets", ptree()); }, false, true, -1},
        {"subnets only", [](ptree& t) { t.put_child("data.config.routerLan", ptree()); }, false, false, 2},
        {"LAN given as null", [](ptree& t) { t.put_child("data.config.routerLan", ptree("null")); }, false, false, 2},
        {"no LAN node", [](ptree& t) { t.get_child("data.config").erase("routerLan"); }, true, false, -1},
        {"no subnet node", [](ptree& t) { t.get_child("data.config").erase("routerAddSubnets"); }, true, true, -1},
        {"no device id", [](ptree& t) { t.get_child("data").erase("deviceId"); }, true, false, -1},
        {"no company name", [](ptree& t) { t.get_child("data.company").erase("name"); }, true, false, -1},
        {"no VPN session", [](ptree& t) { t.get_child("data").erase("activeVpnSession"); }, true, false, -1},
        {"empty VPN address", [](ptree& t) { t.put("data.activeVpnSession.vpnAddress", ""); }, true, false, -1},
        {"malformed VPN address", [](ptree& t) { t.put("data.activeVpnSession.vpnAddress", "10.8.0"); }, true, false,
         -1},
        {"VPN address with NUL", [](ptree& t) {
             // Ten bytes: a valid address followed by a NUL and more text, which must fail rather
             // than be read up to the NUL.
             t.put("data.activeVpnSession.vpnAddress", std::string("10.8.0.6\0x", 10));
         },
         true, false, -1},
        {"bad LAN network", [](ptree& t) { t.put("data.config.routerLan.network", "192.168.10"); }, true, true, -1},
        {"bad LAN netmask", [](ptree& t) { t.put("data.config.routerLan.netMask", "/24"); }, true, true, -1},
        {"LAN without netmask", [](ptree& t) { t.get_child("data.config.routerLan").erase("netMask"); }, true, false,
         -1},
        {"second subnet address bad",
         [](ptree& t) {
             auto& subnets = t.get_child("data.config.routerAddSubnets");
             std::next(subnets.begin())->second.put("networkAddress", "10.20.30.300");
         },
         true, true, 1},
        {"first subnet without mask",
         [](ptree& t) { t.get_child("data.config.routerAddSubnets").begin()->second.erase("networkMask"); }, true, true,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ptree tree = fixture();
        c.change(tree);
        boost::system::error_code error;
        const agent_information information = parse_agent_information(tree, error);
        if (c.fails) {
            EXPECT_TRUE(error);
            // What the client reports as 231.
            EXPECT_EQ(error, boost::system::errc::invalid_argument) << error.message();
        } else {
            EXPECT_FALSE(error) << error.message();
        }
        // Route fields are checked for failing rows too, which fixes what a partial parse leaves
        // behind.
        EXPECT_EQ(information.lan_route.has_value(), c.lan);
        EXPECT_EQ(information.subnet_routes ? static_cast<int>(information.subnet_routes->size()) : -1, c.subnets);
    }
}

TEST(agent_information, values_of_any_json_type_and_ipv6)
{
    // A number and a boolean are taken as text for id and name, an empty company name is accepted,
    // and IPv6 works for both the VPN address and the LAN.
    const ptree tree = orvi::auxiliary::ptree_from_json(R"({"data":{"deviceId":12345,"name":true,
        "company":{"publicId":"c","name":""},"activeVpnSession":{"vpnAddress":"fd00:8::6"},
        "config":{"routerLan":{"network":"fd00:10::","netMask":"ffff:ffff:ffff:ffff::"},"routerAddSubnets":[]}}})");
    boost::system::error_code error;
    const agent_information information = parse_agent_information(tree, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(information.agent_id, "12345");
    EXPECT_EQ(information.agent_name, "true");
    EXPECT_TRUE(information.vpn_address.is_v6());
    ASSERT_TRUE(information.lan_route);
    EXPECT_EQ(information.lan_route->gateway, ip::make_address("fd00:8::6"));
    // An empty JSON array for the subnets gives no list at all, the same as an empty node, so the
    // text below has no Subnets heading.
    EXPECT_FALSE(information.subnet_routes);
    EXPECT_EQ(text_of(information), "Agent Information:\n"
                                    "  Agent ID: 12345\n"
                                    "  Agent Name: true\n"
                                    "  Company ID: c\n"
                                    "  Company Name: \n"
                                    "  VPN Address: fd00:8::6\n"
                                    "  Routes:\n"
                                    "    LAN:\n"
                                    "      destination: fd00:10::\n"
                                    "      netmask: ffff:ffff:ffff:ffff::\n"
                                    "      gateway: fd00:8::6\n");
}

TEST(agent_information, output_without_routes_and_with_an_empty_list)
{
    agent_information information;
    EXPECT_EQ(text_of(information), "Agent Information:\n"
                                    "  Agent ID: \n"
                                    "  Agent Name: \n"
                                    "  Company ID: \n"
                                    "  Company Name: \n"
                                    "  VPN Address: 0.0.0.0\n");
    // An empty but present list is enough to print the Routes and Subnets headings, with no
    // entries under them.
    information.subnet_routes.emplace();
    EXPECT_EQ(text_of(information), "Agent Information:\n"
                                    "  Agent ID: \n"
                                    "  Agent Name: \n"
                                    "  Company ID: \n"
                                    "  Company Name: \n"
                                    "  VPN Address: 0.0.0.0\n"
                                    "  Routes:\n"
                                    "    Subnets:\n");
}

TEST(agent_information, never_throws_on_odd_trees)
{
    // Trees where data is a string or an array, or config is an array, must give invalid_argument
    // without throwing.
    for (const std::string json : {"{}", R"({"data":""})", R"({"data":[]})", R"({"data":{"config":[1,2]}})"}) {
        SCOPED_TRACE(json);
        boost::system::error_code error;
        EXPECT_NO_THROW(parse_agent_information(orvi::auxiliary::ptree_from_json(json), error));
        EXPECT_EQ(error, boost::system::errc::invalid_argument);
    }
}

// Cloud text cannot start a line of its own in the log.
TEST(agent_information, printed_names_stay_on_their_line)
{
    agent_information information;
    information.agent_id = "a1\r\n2024-05-01 [info] [controller] connected to agent";
    information.agent_name = "Router\n[controller] forged";
    information.company_id = "c\xc2\x85x";
    information.company_name = "Acme\xe2\x80\xa8Water";
    // CR and LF print as backslash escapes, and each byte of a non-ASCII sequence prints as a
    // backslash-x escape, so no cloud value can end the line early.
    const auto text = text_of(information);
    EXPECT_NE(text.find("  Agent ID: a1\\r\\n2024-05-01 [info] [controller] connected to agent\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("  Agent Name: Router\\n[controller] forged\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  Company ID: c\\xc2\\x85x\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  Company Name: Acme\\xe2\\x80\\xa8Water\n"), std::string::npos) << text;
}

} // namespace
