/*
 * Builds an agent record from the cloud's agent answer and prints it. Parsing fills the fields in
 * a fixed order inside one try block. A missing path or a bad address stops parsing at that point,
 * leaves the later fields at their defaults and sets the error to invalid argument. Route address
 * errors come back through the error code that read_routes sets.
 */
#include "vpn_client/connection/https/client/api/tovra/agent_information.hpp"

#include <exception>

#include "shared/logging/quoted.hpp"
#include "vpn_client/connection/https/client/api/response_routes.hpp"

namespace velmo::connection::https::client::api::tovra {

agent_information parse_agent_information(const boost::property_tree::ptree& tree, boost::system::error_code& error)
{
    agent_information information;
    try {
        information.agent_id = tree.get_child("data.deviceId").data();
        information.agent_name = tree.get_child("data.name").data();
        information.company_id = tree.get_child("data.company.publicId").data();
        information.company_name = tree.get_child("data.company.name").data();
        // The VPN address is read before the routes because each route uses it as its gateway.
        information.vpn_address = read_address(tree, "data.activeVpnSession.vpnAddress");
        // The boolean result is not needed: a failure is already recorded in error, which is
        // returned to the caller.
        read_routes(tree, "data.config.routerLan", "data.config.routerAddSubnets", information.vpn_address,
                    information.lan_route, information.subnet_routes, error);
    } catch (const std::exception&) {
        fail_invalid_argument(error);
    }
    return information;
}

std::ostream& operator<<(std::ostream& out, const agent_information& information)
{
    out << "Agent Information:" << std::endl;
    // Text fields are printed through quoted, while the address uses Asio's own stream operator.
    out << "  Agent ID: " << orvi::logging::quoted(information.agent_id) << std::endl;
    out << "  Agent Name: " << orvi::logging::quoted(information.agent_name) << std::endl;
    out << "  Company ID: " << orvi::logging::quoted(information.company_id) << std::endl;
    out << "  Company Name: " << orvi::logging::quoted(information.company_name) << std::endl;
    out << "  VPN Address: " << information.vpn_address << std::endl;
    write_routes(out, information.lan_route, information.subnet_routes);
    return out;
}

} // namespace velmo::connection::https::client::api::tovra
