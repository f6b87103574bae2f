/*
 * Tests parse_vpn_config, which turns the parsed JSON of a cloud v2 VPN configuration response
 * into a vpn_config, and the text that vpn_config's stream operator prints. A complete fixture
 * must fill every field, including a LAN route and a subnet list whose gateway is the VPN address.
 * A table of edits to the fixture then removes or spoils one node at a time and checks the error
 * and which fields were still filled. The last tests check the printed layout: the OpenVPN text is
 * left out, and names from the cloud cannot break a log line.
 */
#include "vpn_client/connection/https/client/api/v2/vpn_config.hpp"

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

using velmo::connection::https::client::api::v2::parse_vpn_config;
using velmo::connection::https::client::api::v2::vpn_config;
using boost::property_tree::ptree;
using orvi::route::route_record;
namespace ip = boost::asio::ip;

// Reads and parses the fixture on every call, so each case edits a tree of its own and no edit
// carries over to the next.
ptree fixture()
{
    return orvi::auxiliary::ptree_from_json(
        orvi::test::read_file(std::string(ORVI_TEST_DATA_DIR) + "/cloud/v2_vpn_config.json"));
}

// Renders the config through its operator<< so the whole printed text can be compared at once.
std::string text_of(const vpn_config& config)
{
    std::ostringstream out;
    out << config;
    return out.str();
}

TEST(vpn_config, reads_a_complete_response)
{
    boost::system::error_code error;
    const vpn_config config = parse_vpn_config(fixture(), error);
    ASSERT_FALSE(error) << error.message();
    // The expected value includes the CA block, so the OpenVPN configuration is kept exactly as
    // given, line breaks and all.
    EXPECT_EQ(config.openvpn_configuration,
              "client\ndev tun\nremote vpn.eu1.example.net 1194\n<ca>\nCERTIFICATE\n</ca>\n");
    EXPECT_EQ(config.agent_id, "a1b2c3d4e5f6");
    EXPECT_EQ(config.agent_name, "Plant gateway 7");
    EXPECT_EQ(config.server_name, "vpn-eu1-3");
    EXPECT_EQ(config.company_id, "c0ffee123456");
    EXPECT_EQ(config.company_name, "Acme Water");
    // The same address is expected as the VPN address and as the gateway of every route.
    const auto gateway = ip::make_address("10.8.0.6");
    EXPECT_EQ(config.vpn_address, gateway);
    ASSERT_TRUE(config.lan_route);
    EXPECT_EQ(*config.lan_route,
              route_record(ip::make_address("192.168.10.0"), ip::make_address("255.255.255.0"), gateway));
    ASSERT_TRUE(config.subnet_routes);
    EXPECT_EQ(*config.subnet_routes,
              (std::vector<route_record>{{ip::make_address("172.16.0.0"), ip::make_address("255.255.0.0"), gateway}}));

    const std::string text = text_of(config);
    EXPECT_EQ(text, "Company:\n"
                    "  ID: c0ffee123456\n"
                    "  Name: Acme Water\n"
                    "Agent:\n"
                    "  ID: a1b2c3d4e5f6\n"
                    "  Name: Plant gateway 7\n"
                    "  VPN: \n"
                    "    Server: vpn-eu1-3\n"
                    "    Address: 10.8.0.6\n"
                    "  Routes:\n"
                    "    LAN:\n"
                    "      destination: 192.168.10.0\n"
                    "      netmask: 255.255.255.0\n"
                    "      gateway: 10.8.0.6\n"
                    "    Subnets:\n"
                    "      - destination: 172.16.0.0\n"
                    "        netmask: 255.255.0.0\n"
                    "        gateway: 10.8.0.6\n");
    // The OpenVPN text and its certificate must never reach the printed form, which goes to the
    // log.
    EXPECT_EQ(text.find("CERTIFICATE"), std::string::npos);
}

// One edit to the fixture and what should remain after parsing: whether an error is expected,
// whether the LAN route is set, how many subnet routes there are, and whether the company ID is
// filled.
struct parse_case {
    std::string name;
    std::function<void(ptree&)> change;
    bool fails;
    bool lan;
    int subnets; // -1: no list
    bool company;
};

TEST(vpn_config, response_variants)
{
    // Read together, the cases show that parsing stops at the first bad node and leaves later
    // fields empty. For example, "bad subnet mask ends before the company" expects a LAN route, a
    // present but empty subnet list and no company. Empty route nodes parse without error, but
    // missing ones fail.
    const std::vector<parse_case> cases = {
        {"no routes",
         [](ptree& t) {
             // Empty child nodes stand for "no route given", so this case expects success with
             // neither route set.
             t.put_child("data.agent.config.routerLan", ptree());
             t.put_child("data.agent.config.routerAdditionalSubnets", ptree());
         },
         false, false, -1, true},
        {"no company", [](ptree& t) { t.get_child("data").erase("company"); }, true, true, 1, false},
        {"no configuration text", [](ptree& t) { t.get_child("data").erase("openvpnConfig"); }, true, false, -1,
         false},
        {"no server name", [](ptree& t) { t.get_child("data.agent.activeVpnSession").erase("rscServer"); }, true,
         false, -1, false},
        {"no subnet node", [](ptree& t) { t.get_child("data.agent.config").erase("routerAdditionalSubnets"); }, true,
         true, -1, false},
        {"no LAN node", [](ptree& t) { t.get_child("data.agent.config").erase("routerLan"); }, true, false, -1, false},
        {"first-generation subnet key only",
         [](ptree& t) {
             // Moves the subnet list under the older key alone; the case expects a failure and no
             // subnet list, so that key is not taken in its place.
             auto& config = t.get_child("data.agent.config");
             config.put_child("routerAddSubnets", config.get_child("routerAdditionalSubnets"));
             config.erase("routerAdditionalSubnets");
         },
         true, true, -1, false},
        {"bad VPN address", [](ptree& t) { t.put("data.agent.activeVpnSession.vpnAddress", "vpn"); }, true, false,
         -1, false},
        {"bad subnet mask ends before the company",
         [](ptree& t) {
             // Spoils the mask of the first subnet entry with an incomplete dotted address.
             t.get_child("data.agent.config.routerAdditionalSubnets").begin()->second.put("networkMask", "255.0.0.");
         },
         true, true, 0, false},
        {"bad LAN netmask", [](ptree& t) { t.put("data.agent.config.routerLan.netMask", "x"); }, true, true, -1,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tree per case, since each change edits it in place.
        ptree tree = fixture();
        c.change(tree);
        boost::system::error_code error;
        const vpn_config config = parse_vpn_config(tree, error);
        if (c.fails) {
            // What the client reports as 331.
            EXPECT_EQ(error, boost::system::errc::invalid_argument) << error.message();
        } else {
            EXPECT_FALSE(error) << error.message();
        }
        // Checked even when parsing fails, because the returned config still holds the fields read
        // before the failure.
        EXPECT_EQ(config.lan_route.has_value(), c.lan);
        EXPECT_EQ(config.subnet_routes ? static_cast<int>(config.subnet_routes->size()) : -1, c.subnets);
        EXPECT_EQ(!config.company_id.empty(), c.company);
    }
}

TEST(vpn_config, output_without_routes_ends_with_the_address)
{
    // Only the configuration text, the server and the address are set; the 100000-character text
    // checks that it is left out however large it is.
    vpn_config config;
    config.openvpn_configuration = std::string(100000, 'x');
    config.server_name = "s";
    // An IPv6 address is printed in its compressed form.
    config.vpn_address = ip::make_address("fd00::6");
    const std::string text = text_of(config);
    EXPECT_EQ(text, "Company:\n"
                    "  ID: \n"
                    "  Name: \n"
                    "Agent:\n"
                    "  ID: \n"
                    "  Name: \n"
                    "  VPN: \n"
                    "    Server: s\n"
                    "    Address: fd00::6\n");
    // An engaged but empty subnet list adds the Routes and Subnets headings and nothing under
    // them; with neither route set, the output ends at the address.
    config.subnet_routes.emplace();
    EXPECT_EQ(text_of(config), text + "  Routes:\n    Subnets:\n");
}

// Cloud text cannot start a line of its own in the log.
TEST(vpn_config, printed_names_stay_on_their_line)
{
    vpn_config config;
    // Printed raw, the line break would let the rest pass as a separate log record; the expected
    // text shows it as a backslash escape.
    config.agent_name = "Router\n2024-05-01 [info] [controller] connected to agent";
    // A carriage return and non-ASCII bytes also come out as backslash escapes, one \xNN for each
    // byte.
    config.server_name = "vpn\r\xe2\x80\xa9x";
    config.company_name = "Acme\x1b[2J";
    const auto text = text_of(config);
    EXPECT_NE(text.find("  Name: Router\\n2024-05-01 [info] [controller] connected to agent\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("    Server: vpn\\r\\xe2\\x80\\xa9x\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  Name: Acme\\x1b[2J\n"), std::string::npos) << text;
}

} // namespace
