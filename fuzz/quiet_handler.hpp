#pragma once

#include <cstdlib>

#include <boost/log/core.hpp>

#include "vpn_client/controller/controller.hpp"

// Before a REST handler runs in a fuzz target: no configuration file is read
// or written, nothing is logged, and the controller's thread is ended, so a
// connect or disconnect that a request asks for is queued and never run (no
// name lookup, connection or child process).
inline void quiet_handler()
{
    ::unsetenv("ProgramData");
    boost::log::core::get()->set_logging_enabled(false);
    velmo::controller::controller::instance().stop();
}
