#pragma once

#include <chrono>
#include <string>

namespace orvi::test {

struct shell_result {
    int exit_code = -1;
    std::string output; // standard output only
    std::chrono::milliseconds elapsed{0};
};

// Runs a bash script and waits for it; its standard error is discarded.
// The script bounds its own time (timeout(1)).
shell_result run_shell(const std::string& script);

// A single-quoted bash word holding the text.
std::string shell_quote(const std::string& text);

} // namespace orvi::test
