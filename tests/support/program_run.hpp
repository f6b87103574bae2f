#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace orvi::test {

// How to start a program: its arguments (the first names the program and is
// also its argv[0]), the working folder and environment variables to set or,
// with no value, to unset.
struct program_options {
    std::vector<std::string> arguments;
    boost::filesystem::path working_directory;
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    std::chrono::milliseconds limit = std::chrono::seconds(60);
};

struct program_result {
    int exit_code = -1; // 128 + signal when a signal ended it; -1 when it ran past the limit
    std::string out;
    std::string err;
};

// Runs the program to its end with standard input from /dev/null. With
// interleaved, standard output and standard error share one file, whose text
// is in out (err stays empty).
program_result run_program(const program_options& options, bool interleaved = false);

// A program started in a process group of its own, ended with its whole group
// by stop() or the destructor. Its output goes to /dev/null.
class background_program {
public:
    explicit background_program(const program_options& options);
    ~background_program();
    background_program(const background_program&) = delete;
    background_program& operator=(const background_program&) = delete;

    bool started() const { return pid_ > 0; }
    int id() const { return pid_; }
    void stop();
    // Sends the signal to the program alone and waits for its end: its exit
    // code, or 128 + the signal that ended it; nothing when it still runs
    // after the limit.
    std::optional<int> end(int signal, std::chrono::milliseconds limit);

private:
    int pid_ = -1;
};

// Copies a program into a folder, keeping it executable.
void copy_program(const boost::filesystem::path& program, const boost::filesystem::path& target);

} // namespace orvi::test
