/*
 * Turns a parsed API v2 configuration response into a vpn_config and prints it for logs. The
 * parser reads fixed paths under data and relies on exceptions for missing ones; the printer
 * writes company, agent and routes but leaves out the OpenVPN configuration text.
 */
#include "vpn_client/connection/https/client/api/v2/vpn_config.hpp"

#include <exception>

#include "shared/logging/quoted.hpp"
#include "vpn_client/connection/https/client/api/response_routes.hpp"

namespace velmo::connection::https::client::api::v2 {

vpn_config parse_vpn_config(const boost::property_tree::ptree& tree, boost::system::error_code& error)
{
    vpn_config config;
    // get_child throws for a missing path, which the catch turns into invalid argument; a path
    // that holds an object instead of a value does not throw and gives its empty data.
    try {
        config.openvpn_configuration = tree.get_child("data.openvpnConfig").data();
        config.agent_id = tree.get_child("data.agent.publicId").data();
        config.agent_name = tree.get_child("data.agent.name").data();
        config.server_name = tree.get_child("data.agent.activeVpnSession.rscServer.name").data();
        config.vpn_address = read_address(tree, "data.agent.activeVpnSession.vpnAddress");
        // Company fields are read only after the routes succeed, so a route failure returns with
        // them empty and the route error left as set.
        if (!read_routes(tree, "data.agent.config.routerLan", "data.agent.config.routerAdditionalSubnets",
                         config.vpn_address, config.lan_route, config.subnet_routes, error)) {
            return config;
        }
        config.company_id = tree.get_child("data.company.publicId").data();
        config.company_name = tree.get_child("data.company.name").data();
    } catch (const std::exception&) {
        fail_invalid_argument(error);
    }
    return config;
}

std::ostream& operator<<(std::ostream& out, const vpn_config& config)
{
    out << "Company:" << std::endl;
    out << "  ID: " << orvi::logging::quoted(config.company_id) << std::endl;
    out << "  Name: " << orvi::logging::quoted(config.company_name) << std::endl;
    out << "Agent:" << std::endl;
    out << "  ID: " << orvi::logging::quoted(config.agent_id) << std::endl;
    out << "  Name: " << orvi::logging::quoted(config.agent_name) << std::endl;
    out << "  VPN: " << std::endl;
    out << "    Server: " << orvi::logging::quoted(config.server_name) << std::endl;
    out << "    Address: " << config.vpn_address << std::endl;
    write_routes(out, config.lan_route, config.subnet_routes);
    return out;
}

} // namespace velmo::connection::https::client::api::v2
