#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/system/error_code.hpp>

#include "shared/route/route_record.hpp"

// Pieces that the cloud response records share: the agent's address and the
// routes to its networks, read from the response tree and written as text.
namespace velmo::connection::https::client::api {

using route_list = std::vector<orvi::route::route_record>;

// The address at the dotted path; throws for a missing path or a text that
// is not an IPv6 or IPv4 address.
boost::asio::ip::address read_address(const boost::property_tree::ptree& tree, const std::string& path);

// Reads the LAN route from the node at lan_path ("network", "netMask") and
// the subnet routes from the members of the node at subnets_path
// ("networkAddress", "networkMask"), each with the gateway. An empty node
// leaves its optional empty. Returns false, with the error set, at the first
// address that does not parse; a missing path throws.
bool read_routes(const boost::property_tree::ptree& tree, const std::string& lan_path,
                 const std::string& subnets_path, const boost::asio::ip::address& gateway,
                 std::optional<orvi::route::route_record>& lan, std::optional<route_list>& subnets,
                 boost::system::error_code& error);

// Sets the error to invalid argument unless it is set already.
void fail_invalid_argument(boost::system::error_code& error);

// The "Routes:" block, written only when one of the two is present.
void write_routes(std::ostream& out, const std::optional<orvi::route::route_record>& lan,
                  const std::optional<route_list>& subnets);

} // namespace velmo::connection::https::client::api
