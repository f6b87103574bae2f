/*
 * Runs a script under bash through popen and collects its standard output, exit code and elapsed
 * time; shell_quote turns the script into the single argument of bash -c.
 */
#include "tests/support/shell.hpp"

#include <sys/wait.h>

#include <cstdio>

namespace orvi::test {

shell_result run_shell(const std::string& script)
{
    shell_result result;
    const auto start = std::chrono::steady_clock::now();
    const std::string command = "/bin/bash -c " + shell_quote(script) + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        result.output.append(chunk, got);
    }
    const int status = ::pclose(pipe);
    // A script killed by a signal is reported as 128 plus the signal number, the way shells report
    // it; SIGKILL (9) gives 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return result;
}

std::string shell_quote(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            // A quote ends the quoted run, adds an escaped quote and starts a new run, so it's
            // becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

} // namespace orvi::test
