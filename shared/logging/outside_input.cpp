#include "shared/logging/outside_input.hpp"

namespace orvi::logging {

namespace {

// A plain value: lines logged while the thread's objects are destroyed at
// its exit still read it.
thread_local bool attributed = false;

} // namespace

bool outside_input::active()
{
    return attributed;
}

bool outside_input::set(bool value)
{
    const bool previous = attributed;
    attributed = value;
    return previous;
}

} // namespace orvi::logging
