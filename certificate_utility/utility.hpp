#pragma once

namespace certificate_utility {

// The whole run of the utility: banner, command line, the requested actions
// in their fixed order, version and help. Returns the exit code, 0 or 1.
int run(int argc, const char* const argv[]);

} // namespace certificate_utility
