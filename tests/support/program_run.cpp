/*
 * Starts programs with fork and execv, each in a process group of its own. A program either runs
 * to its end with its output caught in files under a temporary folder, or runs in the background
 * until it is stopped. The input from /dev/null, the environment and the folder are set in the
 * child after the fork, so the test process keeps its own.
 */
#include "tests/support/program_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "tests/support/program_data.hpp"

namespace orvi::test {

namespace fs = boost::filesystem;

namespace {

// In the child: output to the given files, the options' folder and
// environment, then the program.
[[noreturn]] void exec_child(const program_options& options, int out_fd, int err_fd)
{
    // The pointers into options' strings stay valid in the child, which has its own copy of memory
    // until execv.
    std::vector<char*> argv;
    for (const auto& argument : options.arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(out_fd < 0 ? null_fd : out_fd, 1);
    ::dup2(err_fd < 0 ? null_fd : err_fd, 2);
    ::setpgid(0, 0);
    for (const auto& [name, value] : options.environment) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    // The exit code is 126 for a folder it cannot enter and 127 when execv fails. execv takes the
    // first argument as a path and does no PATH search.
    if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0) {
        ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

} // namespace

background_program::background_program(const program_options& options)
{
    // A failed fork leaves pid_ negative, so started() is false and stop() does nothing.
    pid_ = ::fork();
    if (pid_ == 0) {
        exec_child(options, -1, -1);
    }
}

background_program::~background_program()
{
    stop();
}

void background_program::stop()
{
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

std::optional<int> background_program::end(int signal, std::chrono::milliseconds limit)
{
    if (pid_ <= 0) {
        return std::nullopt;
    }
    ::kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls every 20 ms; WNOHANG lets the deadline be checked between polls.
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // For example, SIGTERM (15) gives 143.
            return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

program_result run_program(const program_options& options, bool interleaved)
{
    const fs::path folder = fs::temp_directory_path() / fs::unique_path("orvi-run-%%%%-%%%%-%%%%");
    fs::create_directories(folder);
    const fs::path out = folder / "out";
    const fs::path err = folder / "err";

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        exec_child(options, out_fd, interleaved ? out_fd : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    }

    program_result result;
    const auto end = std::chrono::steady_clock::now() + options.limit;
    // A failed fork skips the loop and leaves exit_code at -1.
    while (pid > 0) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // Past the limit the whole group is killed and reaped, and exit_code stays -1.
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    result.out = read_file(out);
    // When interleaved, the err file was never created, so err reads empty.
    result.err = read_file(err);
    boost::system::error_code ignored;
    fs::remove_all(folder, ignored);
    return result;
}

void copy_program(const fs::path& program, const fs::path& target)
{
    fs::copy_file(program, target, fs::copy_option::overwrite_if_exists);
    // Mode 0755: the owner may do anything, and everyone else may read and run the program.
    fs::permissions(target, fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
}

} // namespace orvi::test
