#include "shared/platform/process_identity.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "shared/platform/posix/descriptor.hpp"
#include "shared/platform/posix/process_stat.hpp"

namespace orvi::platform {

namespace {

// A stat line is a few hundred bytes; the program's name is at most 16.
constexpr std::size_t stat_limit = 4096;
// Fields after the name's closing parenthesis: the state is field 3.
constexpr int start_time_field = 22;
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" and a line feed.
constexpr std::size_t boot_limit = 64;

std::error_code last_error()
{
    return std::error_code(errno, std::system_category());
}

// Refused: the system lacks process descriptors or denies the signal, and
// will at the next try too.
process_end failure(std::error_code& ec)
{
    const int error = errno;
    ec = last_error();
    return error == ENOSYS || error == EPERM ? process_end::refused : process_end::failed;
}

// A group that may be signalled: kill takes -1 for every process and 0 for
// the caller's group, and this process's own group is never a child's.
bool signallable_group(int group)
{
    return group > 1 && group != ::getpgrp();
}

// A process of the group with this number still runs.
bool group_runs(int group)
{
    return signallable_group(group) && (::kill(-group, 0) == 0 || errno == EPERM);
}

// What is told of a process that does not run: a group of its number left
// behind is not touched, as nothing shows that the group is still its.
process_end not_running(int id)
{
    return group_runs(id) ? process_end::orphans : process_end::gone;
}

// Which of the processes of the descriptors (-1: none) have ended, waiting
// at most wait for all of them.
std::vector<bool> ended_within(const std::vector<int>& processes, std::chrono::milliseconds wait)
{
    std::vector<bool> ended(processes.size(), false);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        std::vector<pollfd> waiting;
        std::vector<std::size_t> which;
        for (std::size_t at = 0; at < processes.size(); ++at) {
            if (processes[at] >= 0 && !ended[at]) {
                waiting.push_back({processes[at], POLLIN, 0});
                which.push_back(at);
            }
        }
        if (waiting.empty()) {
            return ended;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int result = ::poll(waiting.data(), waiting.size(),
                                  static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            return ended;
        }
        for (std::size_t at = 0; at < waiting.size(); ++at) {
            if (waiting[at].revents != 0) {
                ended[which[at]] = true;
            }
        }
    }
}

bool has_ended(int process)
{
    return ended_within({process}, std::chrono::milliseconds(0)).front();
}

// Checks the process and kills it with its group: signalled, with its
// descriptor in handle, once killed; anything else when it was not.
process_end kill_process(const process_identity& process, std::unique_ptr<descriptor>& handle, std::error_code& ec)
{
    ec.clear();
    if (never_a_child(process.id)) {
        return process_end::not_a_child;
    }
    // A start time counts from its boot: without the boot it names nothing.
    const auto boot = boot_identity();
    if (boot.empty() || process.boot != boot) {
        return process_end::other_boot;
    }
    // The descriptor names this process and no later one with its id.
    const int opened = static_cast<int>(::syscall(SYS_pidfd_open, process.id, 0));
    if (opened < 0) {
        return errno == ESRCH ? not_running(process.id) : failure(ec);
    }
    handle = std::make_unique<descriptor>(opened);
    const auto started = process_start_time(process.id);
    if (started && *started != process.start_time) {
        return process_end::another;
    }
    // While the leader has not ended, its id is no other process's, nor is
    // the group of that number any other than the one it started with.
    if (!started || has_ended(handle->get())) {
        return not_running(process.id);
    }
    if (signallable_group(process.id) && ::kill(-process.id, SIGKILL) != 0 && errno != ESRCH) {
        return failure(ec);
    }
    // The leader may have left its group.
    if (::syscall(SYS_pidfd_send_signal, handle->get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
        return failure(ec);
    }
    return process_end::signalled;
}

} // namespace

std::optional<std::uint64_t> start_time_in_stat(const std::string& stat)
{
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || stat.find('(') > name_end) {
        return std::nullopt;
    }
    std::size_t at = name_end + 1;
    for (int field = 3; field <= start_time_field; ++field) {
        if (at >= stat.size() || stat[at] != ' ') {
            return std::nullopt;
        }
        const auto begin = at + 1;
        auto end = stat.find_first_of(" \n", begin);
        if (end == std::string::npos) {
            end = stat.size();
        }
        if (end == begin) {
            return std::nullopt;
        }
        if (field == start_time_field) {
            std::uint64_t value = 0;
            const auto parsed = std::from_chars(stat.data() + begin, stat.data() + end, value);
            if (parsed.ec != std::errc() || parsed.ptr != stat.data() + end) {
                return std::nullopt;
            }
            return value;
        }
        at = end;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> process_start_time(int id)
{
    if (id <= 0) {
        return std::nullopt;
    }
    const auto path = "/proc/" + std::to_string(id) + "/stat";
    descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0) {
        return std::nullopt;
    }
    std::string text;
    if (read_to_end(file.get(), text, stat_limit) != read_end::read) {
        return std::nullopt;
    }
    return start_time_in_stat(text);
}

std::string boot_identity()
{
    // The same for the life of the process.
    static const std::string boot = [] {
        descriptor file(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        std::string text;
        if (file.get() < 0 || read_to_end(file.get(), text, boot_limit) != read_end::read || text.empty() ||
            text.back() != '\n') {
            return std::string();
        }
        text.pop_back();
        return is_boot_identity(text) ? text : std::string();
    }();
    return boot;
}

std::optional<process_identity> identity_of(int id)
{
    const auto started = process_start_time(id);
    if (!started) {
        return std::nullopt;
    }
    return process_identity{id, *started, boot_identity()};
}

bool never_a_child(int id)
{
    if (id <= 1) {
        return true;
    }
    // 0 when the parent is outside this process's PID namespace.
    const pid_t parent = ::getppid();
    return id == ::getpid() || id == parent || id == ::getpgrp() || id == ::getsid(0) ||
           (parent > 0 && id == ::getpgid(parent));
}

std::vector<process_ending> end_processes(const std::vector<process_identity>& processes,
                                          std::chrono::milliseconds wait)
{
    std::vector<process_ending> endings(processes.size());
    std::vector<std::unique_ptr<descriptor>> handles(processes.size());
    std::vector<int> killed(processes.size(), -1);
    for (std::size_t at = 0; at < processes.size(); ++at) {
        endings[at].end = kill_process(processes[at], handles[at], endings[at].ec);
        if (endings[at].end == process_end::signalled) {
            killed[at] = handles[at]->get();
        }
    }
    const auto ended = ended_within(killed, wait);
    for (std::size_t at = 0; at < processes.size(); ++at) {
        if (ended[at]) {
            endings[at].end = process_end::ended;
        }
    }
    return endings;
}

} // namespace orvi::platform
