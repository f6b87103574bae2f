#include "shared/platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exception.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/extend.hpp>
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
    bp::child child;
    pid_t group = 0;
    // Held over every signal to the group and the reap that frees its
    // number, so that no signal follows the reap; guards what follows.
    std::mutex lock;
    bool reaped = false;
    int exit_code = 0;
};

namespace {

// The one thread that forks every child, never ended while the process
// runs. A child's parent-death signal comes when the thread that forked it
// ends, not the process: a child forked on a thread that ends first (a
// reader's, a request's) would be killed then. A process forked from this
// one gets a launcher of its own, since the thread is not copied.
class launcher {
public:
    static launcher& current()
    {
        static std::mutex guard;
        // Never destroyed: children may still be started while statics go.
        static launcher* latest = nullptr;
        std::lock_guard<std::mutex> lock(guard);
        if (latest == nullptr || latest->owner_ != ::getpid()) {
            latest = new launcher(latest);
        }
        return *latest;
    }

    // Runs work on the launcher's thread and hands back what it returns or
    // throws. The launcher is done with the result, and with the exception it
    // caught, before it hands them over under the lock: whatever the caller
    // does with them afterwards, no other thread touches them.
    template <typename Result>
    Result run(std::function<Result()> work)
    {
        struct slot {
            std::mutex mutex;
            std::condition_variable done_changed;
            bool done = false;
            Result value{};
            std::exception_ptr error;
        };
        auto handed = std::make_shared<slot>();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.emplace_back([handed, work = std::move(work)] {
                Result value{};
                std::exception_ptr error;
                try {
                    value = work();
                } catch (...) {
                    error = std::current_exception();
                }
                std::lock_guard<std::mutex> hold(handed->mutex);
                handed->value = std::move(value);
                handed->error = std::move(error);
                handed->done = true;
                handed->done_changed.notify_one();
            });
        }
        wake_.notify_one();
        std::unique_lock<std::mutex> hold(handed->mutex);
        handed->done_changed.wait(hold, [&handed] { return handed->done; });
        if (handed->error) {
            std::rethrow_exception(std::exchange(handed->error, nullptr));
        }
        return std::move(handed->value);
    }

private:
    explicit launcher(launcher* previous) : previous_(previous)
    {
        std::thread([this] { serve(); }).detach();
    }

    [[noreturn]] void serve()
    {
        for (;;) {
            std::function<void()> next;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return !queue_.empty(); });
                next = std::move(queue_.front());
                queue_.pop_front();
            }
            next();
        }
    }

    // The launcher of the process this one was forked from, whose thread
    // does not exist here; kept so that it stays reachable.
    [[maybe_unused]] launcher* previous_;
    const pid_t owner_ = ::getpid();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
};

std::unique_ptr<child_process::state> spawn(const boost::filesystem::path& program,
                                            const std::vector<std::string>& arguments, bp::async_pipe& std_out,
                                            bp::async_pipe& std_err)
{
    auto started = std::make_unique<child_process::state>();
    const pid_t parent = ::getpid();
    // The error-code form: the throwing one leaves a child whose exec failed
    // unreaped.
    std::error_code error;
    started->child = bp::child(bp::exe = program.string(), bp::args = arguments, bp::std_in < bp::null,
                               bp::std_out > std_out, bp::std_err > std_err, error,
                               // The child leads a session and process group of
                               // its own, so that ending the group also ends what
                               // it starts and no terminal is there to ask a
                               // person anything; it is killed when we end,
                               // however we end. A parent gone before the signal
                               // was asked for shows as another parent.
                               bp::extend::on_exec_setup = [parent](auto&) {
                                   ::setsid();
                                   if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
                                       ::raise(SIGKILL);
                                   }
                                   close_inherited_descriptors();
                               },
                               bp::extend::on_error = [](auto& exec, const std::error_code&) {
                                   if (exec.pid > 0) {
                                       ::waitpid(exec.pid, nullptr, 0);
                                   }
                               });
    if (error) {
        fail(error);
    }
    started->group = started->child.id();
    return started;
}

std::unique_ptr<child_process::state> launch(const boost::filesystem::path& program,
                                             const std::vector<std::string>& arguments, bp::async_pipe& std_out,
                                             bp::async_pipe& std_err)
{
    launcher* on = nullptr;
    try {
        on = &launcher::current();
    } catch (const std::system_error& e) {
        fail(e.code());
    }
    return on->run<std::unique_ptr<child_process::state>>(
        [&] { return spawn(program, arguments, std_out, std_err); });
}

} // namespace

output_pipe::output_pipe(boost::asio::io_context& context) : reader_(context) {}

output_pipe::~output_pipe() = default;

bool output_pipe::child_end_open() const
{
    return reader_.sink().is_open();
}

void output_pipe::close_child_end()
{
    boost::system::error_code ignored;
    std::move(reader_).sink().close(ignored);
}

child_process::child_process(const std::string& command_line, output_pipe& std_out, output_pipe& std_err)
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
    state_ = launch(program, std::vector<std::string>(words.begin() + 1, words.end()), std_out.reader(),
                    std_err.reader());
    std_out.close_child_end();
    std_err.close_child_end();
}

child_process::child_process(const boost::filesystem::path& program, const std::vector<std::string>& arguments,
                             output_pipe& std_out, output_pipe& std_err)
{
    if (program.empty()) {
        fail(std::error_code(ENOENT, std::system_category()));
    }
    state_ = launch(program, arguments, std_out.reader(), std_err.reader());
    std_out.close_child_end();
    std_err.close_child_end();
}

child_process::~child_process()
{
    if (state_) {
        reap();
    }
}

int child_process::id() const
{
    return state_->child.id();
}

namespace {

enum class progress { running, ended, gone };

// Waits until the child has ended without reaping it: its zombie keeps the
// process-group number ours. Never running with block. Gone: an error, the
// child is not ours to wait for any more (reaped elsewhere).
progress ended(pid_t id, bool block)
{
    siginfo_t info{};
    int result = 0;
    do {
        result = ::waitid(P_PID, static_cast<id_t>(id), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (result == -1 && errno == EINTR);
    if (result == -1) {
        return progress::gone;
    }
    return info.si_pid != 0 ? progress::ended : progress::running;
}

// With the state's lock held: true once the child is reaped. A child reaped
// elsewhere counts as reaped, with no exit code (-1): its group number may
// be another group's by now.
bool reaped_already(child_process::state& state)
{
    if (!state.reaped && ended(state.child.id(), false) == progress::gone) {
        state.exit_code = -1;
        state.reaped = true;
        state.child.detach();
    }
    return state.reaped;
}

} // namespace

// Once the child has ended, what is left of its group is ended while the
// group number is still the child's, and only then the child is reaped.
void child_process::reap()
{
    std::lock_guard<std::mutex> hold(state_->lock);
    if (reaped_already(*state_)) {
        return;
    }
    ::killpg(state_->group, SIGKILL);
    int status = 0;
    pid_t result = 0;
    do {
        result = ::waitpid(state_->child.id(), &status, 0);
    } while (result == -1 && errno == EINTR);
    state_->exit_code = result == -1 ? -1 : exit_code_of(status);
    state_->reaped = true;
    state_->child.detach();
}

int child_process::wait()
{
    bool reaped = false;
    {
        std::lock_guard<std::mutex> hold(state_->lock);
        reaped = state_->reaped;
    }
    if (!reaped) {
        // Not under the lock: terminate() may end the child meanwhile.
        ended(state_->child.id(), true);
        reap();
    }
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->exit_code;
}

bool child_process::try_wait()
{
    {
        std::lock_guard<std::mutex> hold(state_->lock);
        if (reaped_already(*state_)) {
            return true;
        }
    }
    if (ended(state_->child.id(), false) == progress::running) {
        return false;
    }
    reap();
    return true;
}

std::error_code child_process::terminate()
{
    std::lock_guard<std::mutex> hold(state_->lock);
    if (reaped_already(*state_)) {
        return {};
    }
    if (::killpg(state_->group, SIGKILL) == -1 && errno != ESRCH) {
        return std::error_code(errno, std::system_category());
    }
    return {};
}

} // namespace orvi::platform
