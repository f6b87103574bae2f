#pragma once

#include <cstdlib>

#include <boost/log/core.hpp>

// Before a REST handler runs in a fuzz target: no configuration file is read
// or written, and nothing is logged.
inline void quiet_handler()
{
    ::unsetenv("ProgramData");
    boost::log::core::get()->set_logging_enabled(false);
}
