#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/system/error_code.hpp>

#include "shared/route/route_record.hpp"

namespace velmo::connection::https::client::api::v2 {

// The OpenVPN configuration that API v2 made for us, with the agent and company.
struct vpn_config {
    std::string openvpn_configuration;
    std::string agent_id;
    std::string agent_name;
    std::string server_name;
    boost::asio::ip::address vpn_address;
    std::optional<orvi::route::route_record> lan_route;
    std::optional<std::vector<orvi::route::route_record>> subnet_routes;
    std::string company_id;
    std::string company_name;
};

// Reads the record from a configuration response. Never throws: on failure
// the error is set (invalid argument, or the address parser's own code for a
// route) and the returned record must be discarded.
vpn_config parse_vpn_config(const boost::property_tree::ptree& tree, boost::system::error_code& error);

// Several lines, each ending with a line feed; never the configuration text.
std::ostream& operator<<(std::ostream& out, const vpn_config& config);

} // namespace velmo::connection::https::client::api::v2
