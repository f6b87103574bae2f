#pragma once

#include <string>

namespace orvi::test {

// Moves the calling process into a network namespace of its own with only
// the loopback interface, up, so that a test can bind the system's fixed
// ports while other tests run in parallel. Call it before the process starts
// any thread (threads started later inherit the namespace). Returns an empty
// text on success, else why it failed.
std::string enter_private_network_namespace();

} // namespace orvi::test
