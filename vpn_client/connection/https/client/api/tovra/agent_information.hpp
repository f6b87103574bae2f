#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/system/error_code.hpp>

#include "shared/route/route_record.hpp"

namespace velmo::connection::https::client::api::tovra {

// What the first-generation cloud API tells about an agent.
struct agent_information {
    std::string agent_id;
    std::string agent_name;
    std::string company_id;
    std::string company_name;
    boost::asio::ip::address vpn_address;
    std::optional<orvi::route::route_record> lan_route;
    std::optional<std::vector<orvi::route::route_record>> subnet_routes;
};

// Reads the record from an agent response. Never throws: on failure the
// error is set (invalid argument, or the address parser's own code for a
// route) and the returned record must be discarded.
agent_information parse_agent_information(const boost::property_tree::ptree& tree, boost::system::error_code& error);

// Several lines, each ending with a line feed.
std::ostream& operator<<(std::ostream& out, const agent_information& information);

} // namespace velmo::connection::https::client::api::tovra
