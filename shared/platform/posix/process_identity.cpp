#include "shared/platform/process_identity.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "shared/platform/posix/descriptor.hpp"
#include "shared/platform/posix/process_stat.hpp"

namespace orvi::platform {

namespace {

// A stat line is a few hundred bytes; the program's name is at most 16.
constexpr std::size_t stat_limit = 4096;
// Fields after the name's closing parenthesis: the state is field 3.
constexpr int start_time_field = 22;

std::error_code last_error()
{
    return std::error_code(errno, std::system_category());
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

process_end end_process(const process_identity& process, std::error_code& ec)
{
    ec.clear();
    if (process.id <= 0) {
        return process_end::gone;
    }
    // The descriptor names this process and no later one with its id.
    descriptor handle(static_cast<int>(::syscall(SYS_pidfd_open, process.id, 0)));
    if (handle.get() < 0 && errno != ENOSYS) {
        if (errno == ESRCH) {
            return process_end::gone;
        }
        ec = last_error();
        return process_end::failed;
    }
    const auto started = process_start_time(process.id);
    if (!started) {
        return process_end::gone;
    }
    if (*started != process.start_time) {
        return process_end::another;
    }
    const long sent = handle.get() >= 0 ? ::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0)
                                        : ::kill(process.id, SIGKILL);
    if (sent != 0) {
        if (errno == ESRCH) {
            return process_end::gone;
        }
        ec = last_error();
        return process_end::failed;
    }
    return process_end::ended;
}

} // namespace orvi::platform
