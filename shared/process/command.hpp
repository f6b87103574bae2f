#pragma once

#include <cstdint>
#include <string>

namespace orvi::process {

struct command_result {
    std::int32_t exit_code = 0;
    std::string std_out;
    std::string std_err;
};

// Runs the command line as a child process (no shell) and waits until it has
// ended; its exit code and everything it wrote, byte for byte. Throws a
// std::system_error when the program cannot be started or an output stream
// cannot be read.
command_result run_command(const std::string& command);

} // namespace orvi::process
