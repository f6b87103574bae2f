#pragma once

#include <cstddef>
#include <tuple>

#include <boost/signals2/signal.hpp>

#include "shared/connection/http/rest/discovery.hpp"
#include "vpn_client/connection/https/client/api/v2/vpn_config.hpp"
#include "vpn_client/status/code.hpp"

namespace velmo::connection::https::client::api::v2 {

// The API v2 client's signals. Pending signals and the failures found before
// anything is sent come on the caller's thread, the rest on the worker.
using client_observers = std::tuple<
    boost::signals2::signal<void()>,                                         // discovery_pending
    boost::signals2::signal<void(orvi::connection::http::rest::discovery)>,  // discovery_success
    boost::signals2::signal<void(velmo::status::code)>,                      // discovery_failure
    boost::signals2::signal<void()>,                                         // openvpn_configuration_pending
    boost::signals2::signal<void(vpn_config)>,                               // openvpn_configuration_success
    boost::signals2::signal<void(velmo::status::code)>>;                     // openvpn_configuration_failure

// Index of each signal in client_observers.
struct client_signal {
    enum : std::size_t {
        discovery_pending = 0,
        discovery_success = 1,
        discovery_failure = 2,
        openvpn_configuration_pending = 3,
        openvpn_configuration_success = 4,
        openvpn_configuration_failure = 5,
    };
};

} // namespace velmo::connection::https::client::api::v2
