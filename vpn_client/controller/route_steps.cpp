// The agent's routes once OpenVPN's connection is up (first generation), the
// last steps of the connect sequence.
#include <boost/log/trivial.hpp>

#include "vpn_client/controller/controller.hpp"

namespace velmo::controller {

template <std::size_t NotApplicable, std::size_t Success, std::size_t Failure>
bool controller::route_step(agent_routes::outcome outcome)
{
    switch (outcome) {
    case agent_routes::outcome::not_applicable:
        emit<NotApplicable>();
        return true;
    case agent_routes::outcome::added:
        emit<Success>();
        return true;
    case agent_routes::outcome::failed:
        break;
    }
    emit<Failure>();
    end_connection();
    return false;
}

void controller::route_lan()
{
    if (route_step<controller_signal::route_lan_not_applicable, controller_signal::route_lan_success,
                   controller_signal::route_lan_failure>(routes_.add_lan(agent_.lan_route))) {
        route_subnets();
    }
}

void controller::route_subnets()
{
    if (route_step<controller_signal::route_subnets_not_applicable, controller_signal::route_subnets_success,
                   controller_signal::route_subnets_failure>(routes_.add_subnets(agent_.subnet_routes))) {
        agent_connected();
    }
}

void controller::agent_connected()
{
    BOOST_LOG_TRIVIAL(info) << "[controller] connected to agent";
    emit<controller_signal::connected>();
}

} // namespace velmo::controller
