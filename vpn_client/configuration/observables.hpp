#pragma once

#include <string>
#include <tuple>

#include <boost/signals2/signal.hpp>

namespace velmo::configuration {

// One change signal per setting, by index; each carries the value just applied.
using setting_signal = boost::signals2::signal<void(std::string)>;

struct observables
    : std::tuple<setting_signal, setting_signal, setting_signal, setting_signal, setting_signal, setting_signal,
                 setting_signal, setting_signal, setting_signal, setting_signal, setting_signal, setting_signal,
                 setting_signal, setting_signal, setting_signal> {
};

} // namespace velmo::configuration
