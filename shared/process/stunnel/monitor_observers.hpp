#pragma once

#include <cstddef>
#include <tuple>

#include <boost/signals2/signal.hpp>

#include "vpn_client/status/code.hpp"

namespace orvi::process::stunnel {

// The stunnel monitor's signals, addressed by index (monitor_signal).
using monitor_observers = std::tuple<
    boost::signals2::signal<void()>,                    // pending
    boost::signals2::signal<void()>,                    // active
    boost::signals2::signal<void(velmo::status::code)>>; // failure

struct monitor_signal {
    enum : std::size_t {
        pending = 0,
        active = 1,
        failure = 2,
        count = 3,
    };
};

static_assert(std::tuple_size<monitor_observers>::value == monitor_signal::count);

} // namespace orvi::process::stunnel
