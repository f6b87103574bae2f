#pragma once

#include <cstddef>
#include <string>
#include <tuple>

#include <boost/signals2/signal.hpp>

#include "vpn_client/status/code.hpp"

namespace velmo::controller {

// The controller's signals, all emitted on the controller thread. A signal is
// addressed by its index, named in controller_signal.
using controller_observers = std::tuple<
    boost::signals2::signal<void(std::string token, std::string controller_id, std::string agent_id,
                                 std::string company_id)>, // active_request
    boost::signals2::signal<void()>,                      // connected
    boost::signals2::signal<void()>,                      // disconnected
    boost::signals2::signal<void()>,                      // api_compatibility_success
    boost::signals2::signal<void()>,                      // api_compatibility_failure
    boost::signals2::signal<void()>,                      // api_discovery_pending
    boost::signals2::signal<void()>,                      // api_discovery_success
    boost::signals2::signal<void(velmo::status::code)>,   // api_discovery_failure
    boost::signals2::signal<void()>,                      // api_agent_information_pending
    boost::signals2::signal<void()>,                      // api_agent_information_success
    boost::signals2::signal<void(velmo::status::code)>,   // api_agent_information_failure
    boost::signals2::signal<void()>,                      // api_openvpn_configuration_pending
    boost::signals2::signal<void()>,                      // api_openvpn_configuration_success
    boost::signals2::signal<void(velmo::status::code)>,   // api_openvpn_configuration_failure
    boost::signals2::signal<void()>,                      // stunnel_connection_not_applicable
    boost::signals2::signal<void()>,                      // stunnel_connection_pending
    boost::signals2::signal<void()>,                      // stunnel_connection_active
    boost::signals2::signal<void(velmo::status::code)>,   // stunnel_connection_failure
    boost::signals2::signal<void()>,                      // openvpn_connection_pending
    boost::signals2::signal<void()>,                      // openvpn_connection_active
    boost::signals2::signal<void(velmo::status::code)>,   // openvpn_connection_failure
    boost::signals2::signal<void()>,                      // route_lan_not_applicable
    boost::signals2::signal<void()>,                      // route_lan_success
    boost::signals2::signal<void()>,                      // route_lan_failure
    boost::signals2::signal<void()>,                      // route_subnets_not_applicable
    boost::signals2::signal<void()>,                      // route_subnets_success
    boost::signals2::signal<void()>>;                     // route_subnets_failure

// Index of each signal in controller_observers.
struct controller_signal {
    enum : std::size_t {
        active_request = 0,
        connected = 1,
        disconnected = 2,
        api_compatibility_success = 3,
        api_compatibility_failure = 4,
        api_discovery_pending = 5,
        api_discovery_success = 6,
        api_discovery_failure = 7,
        api_agent_information_pending = 8,
        api_agent_information_success = 9,
        api_agent_information_failure = 10,
        api_openvpn_configuration_pending = 11,
        api_openvpn_configuration_success = 12,
        api_openvpn_configuration_failure = 13,
        stunnel_connection_not_applicable = 14,
        stunnel_connection_pending = 15,
        stunnel_connection_active = 16,
        stunnel_connection_failure = 17,
        openvpn_connection_pending = 18,
        openvpn_connection_active = 19,
        openvpn_connection_failure = 20,
        route_lan_not_applicable = 21,
        route_lan_success = 22,
        route_lan_failure = 23,
        route_subnets_not_applicable = 24,
        route_subnets_success = 25,
        route_subnets_failure = 26,
        count = 27,
    };
};

static_assert(std::tuple_size<controller_observers>::value == controller_signal::count);

} // namespace velmo::controller
