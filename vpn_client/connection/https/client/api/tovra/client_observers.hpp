#pragma once

#include <cstddef>
#include <string>
#include <tuple>

#include <boost/signals2/signal.hpp>

#include "shared/connection/http/rest/discovery.hpp"
#include "vpn_client/connection/https/client/api/tovra/agent_information.hpp"
#include "vpn_client/status/code.hpp"

namespace velmo::connection::https::client::api::tovra {

// The Tovra client's signals. Pending signals and the failures found before
// anything is sent come on the caller's thread, the rest on the worker.
using client_observers = std::tuple<
    boost::signals2::signal<void()>,                                         // discovery_pending
    boost::signals2::signal<void(orvi::connection::http::rest::discovery)>,  // discovery_success
    boost::signals2::signal<void(velmo::status::code)>,                      // discovery_failure
    boost::signals2::signal<void()>,                                         // agent_information_pending
    boost::signals2::signal<void(agent_information)>,                        // agent_information_success
    boost::signals2::signal<void(velmo::status::code)>,                      // agent_information_failure
    boost::signals2::signal<void()>,                                         // openvpn_configuration_pending
    boost::signals2::signal<void(std::string)>,                              // openvpn_configuration_success
    boost::signals2::signal<void(velmo::status::code)>>;                     // openvpn_configuration_failure

// Index of each signal in client_observers.
struct client_signal {
    enum : std::size_t {
        discovery_pending = 0,
        discovery_success = 1,
        discovery_failure = 2,
        agent_information_pending = 3,
        agent_information_success = 4,
        agent_information_failure = 5,
        openvpn_configuration_pending = 6,
        openvpn_configuration_success = 7,
        openvpn_configuration_failure = 8,
    };
};

} // namespace velmo::connection::https::client::api::tovra
