#pragma once

#include <string>

namespace orvi::test {

// Moves the test process into a network namespace of its own with the
// loopback interface up, so fixed ports are free and private to it. Call it
// first in a test, while the process has one thread; children inherit it.
// Returns an empty string on success, else what failed.
std::string enter_private_network();

} // namespace orvi::test
