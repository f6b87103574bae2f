/*
 * Reads the agent address and route records that cloud response records share, and writes them
 * back as indented text. The readers throw on missing paths, and the caller maps that exception
 * with fail_invalid_argument. Address parse errors in routes arrive through the error code
 * instead. Every route takes the agent's address as its gateway, so the address must be read
 * before the routes.
 */
#include "vpn_client/connection/https/client/api/response_routes.hpp"

#include <stdexcept>

namespace velmo::connection::https::client::api {

namespace ip = boost::asio::ip;
namespace pt = boost::property_tree;
using orvi::route::route_record;

ip::address read_address(const pt::ptree& tree, const std::string& path)
{
    // get_child throws when the path is absent. The text is then parsed by Asio, which throws on
    // anything that is not an address.
    const std::string& text = tree.get_child(path).data();
    if (text.find('\0') != std::string::npos) {
        throw std::invalid_argument("address holds a NUL character");
    }
    return ip::make_address(text);
}

bool read_routes(const pt::ptree& tree, const std::string& lan_path, const std::string& subnets_path,
                 const ip::address& gateway, std::optional<route_record>& lan, std::optional<route_list>& subnets,
                 boost::system::error_code& error)
{
    const pt::ptree& lan_node = tree.get_child(lan_path);
    // A node without children (an empty object or any scalar) gives no LAN route. The optional is
    // left as the caller passed it.
    if (!lan_node.empty()) {
        const std::string gateway_text = gateway.to_string();
        const std::string netmask = lan_node.get_child("netMask").data();
        const std::string network = lan_node.get_child("network").data();
        // lan is assigned before the error is checked, so on failure it still holds the record
        // that was built.
        lan = route_record(network, netmask, gateway_text, error);
        if (error) {
            return false;
        }
    }
    const pt::ptree& subnets_node = tree.get_child(subnets_path);
    // A childless subnet node leaves subnets without a value, so write_routes prints no Subnets
    // heading.
    if (subnets_node.empty()) {
        return true;
    }
    // The list is emplaced before the loop, so if a later member fails, subnets holds the routes
    // read so far.
    subnets.emplace();
    for (const auto& member : subnets_node) {
        const std::string gateway_text = gateway.to_string();
        const std::string netmask = member.second.get_child("networkMask").data();
        const std::string network = member.second.get_child("networkAddress").data();
        route_record route(network, netmask, gateway_text, error);
        if (error) {
            return false;
        }
        subnets->push_back(route);
    }
    return true;
}

void fail_invalid_argument(boost::system::error_code& error)
{
    // An error already set, such as a route parse error from read_routes, is kept rather than
    // replaced.
    if (!error) {
        error = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    }
}

void write_routes(std::ostream& out, const std::optional<route_record>& lan, const std::optional<route_list>& subnets)
{
    // When both are empty, nothing at all is written, not even the heading.
    if (!lan && !subnets) {
        return;
    }
    out << "  Routes:" << std::endl;
    if (lan) {
        out << "    LAN:" << std::endl;
        out << "      destination: " << lan->destination << std::endl;
        out << "      netmask: " << lan->netmask << std::endl;
        out << "      gateway: " << lan->gateway << std::endl;
    }
    if (subnets) {
        out << "    Subnets:" << std::endl;
        for (const auto& route : *subnets) {
            out << "      - destination: " << route.destination << std::endl;
            out << "        netmask: " << route.netmask << std::endl;
            out << "        gateway: " << route.gateway << std::endl;
        }
    }
}

} // namespace velmo::connection::https::client::api
