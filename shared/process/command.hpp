#pragma once

#include <chrono>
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

// The same within a time limit: a child that has not ended by then is ended
// with what it started, and a std::system_error (timed_out) is thrown.
command_result run_command(const std::string& command, std::chrono::milliseconds limit);

} // namespace orvi::process
