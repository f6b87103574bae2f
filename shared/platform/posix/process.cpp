#include "shared/platform/process.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exception.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/extend.hpp>
#include <boost/process/group.hpp>
#include <boost/process/io.hpp>
#include <boost/process/search_path.hpp>

#include "shared/platform/command_line.hpp"

namespace orvi::platform {

namespace bp = boost::process;

namespace {

[[noreturn]] void fail(const std::error_code& code)
{
    throw bp::process_error(code, " CreateProcess failed");
}

// In the child before exec: every descriptor above standard error is closed
// by the exec. Only async-signal-safe calls here.
void close_inherited_descriptors()
{
    if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    struct rlimit limit {};
    rlim_t highest = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < highest) {
        highest = limit.rlim_cur;
    }
    for (int fd = 3; static_cast<rlim_t>(fd) < highest; ++fd) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

int exit_code_of(int status)
{
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

} // namespace

struct child_process::state {
    bp::group group;
    bp::child child;
    bool reaped = false;
    int exit_code = 0;
};

child_process::child_process(const std::string& command_line, bp::async_pipe& std_out, bp::async_pipe& std_err)
{
    const auto words = split_command_line(command_line);
    const std::string& name = words.front();
    if (name.empty()) {
        fail(std::error_code(ENOENT, std::system_category()));
    }
    // A name with a slash is a path; any other is looked up on PATH.
    boost::filesystem::path program = name;
    if (name.find('/') == std::string::npos) {
        program = bp::search_path(name);
        if (program.empty()) {
            fail(std::error_code(ENOENT, std::system_category()));
        }
    }

    auto started = std::make_unique<state>();
    try {
        started->child = bp::child(bp::exe = program.string(), bp::args = std::vector<std::string>(words.begin() + 1, words.end()),
                                   bp::std_in < bp::null, bp::std_out > std_out, bp::std_err > std_err, started->group,
                                   bp::extend::on_exec_setup = [](auto&) { close_inherited_descriptors(); });
    } catch (const bp::process_error& e) {
        fail(e.code());
    }
    state_ = std::move(started);
}

child_process::~child_process()
{
    if (state_ && !state_->reaped) {
        std::error_code ignored;
        state_->group.terminate(ignored);
        state_->child.wait(ignored);
    }
    if (state_) {
        state_->group.detach();
    }
}

int child_process::id() const
{
    return state_->child.id();
}

int child_process::wait()
{
    if (!state_->reaped) {
        std::error_code error;
        state_->child.wait(error);
        if (error) {
            throw bp::process_error(error, "waitpid failed");
        }
        state_->exit_code = exit_code_of(state_->child.native_exit_code());
        state_->reaped = true;
        // Whatever the child left in its group stays: only a running child is ended.
        state_->group.detach();
    }
    return state_->exit_code;
}

void child_process::terminate()
{
    if (!state_->reaped) {
        std::error_code ignored;
        state_->group.terminate(ignored);
    }
}

} // namespace orvi::platform
