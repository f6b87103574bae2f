#pragma once

#include <cstddef>
#include <tuple>

#include <boost/signals2/signal.hpp>

#include "vpn_client/status/code.hpp"

namespace orvi::process::openvpn {

// The OpenVPN monitor's signals, addressed by index (monitor_signal).
using monitor_observers = std::tuple<
    boost::signals2::signal<void()>,                    // process_active
    boost::signals2::signal<void()>,                    // pending
    boost::signals2::signal<void()>,                    // connection_active
    boost::signals2::signal<void(velmo::status::code)>>; // failure

struct monitor_signal {
    enum : std::size_t {
        process_active = 0,
        pending = 1,
        connection_active = 2,
        failure = 3,
        count = 4,
    };
};

static_assert(std::tuple_size<monitor_observers>::value == monitor_signal::count);

} // namespace orvi::process::openvpn
