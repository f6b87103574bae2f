#include "shared/platform/process_identity.hpp"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <memory>

namespace orvi::platform {

namespace {

struct process_closer {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using owned_process = std::unique_ptr<void, process_closer>;

// A process that cannot be opened or ended: one that does not run, or one
// this service may not touch (which it never may).
process_end failure(DWORD code, std::error_code& ec)
{
    if (code == ERROR_INVALID_PARAMETER) {
        return process_end::gone;
    }
    ec = std::error_code(static_cast<int>(code), std::system_category());
    return code == ERROR_ACCESS_DENIED ? process_end::refused : process_end::failed;
}

// The creation time of a process that still runs; nothing for one that ended.
std::optional<std::uint64_t> running_since(HANDLE process)
{
    if (::WaitForSingleObject(process, 0) != WAIT_TIMEOUT) {
        return std::nullopt;
    }
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        return std::nullopt;
    }
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

} // namespace

std::optional<std::uint64_t> process_start_time(int id)
{
    if (id <= 0) {
        return std::nullopt;
    }
    const owned_process process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(id)));
    if (!process) {
        return std::nullopt;
    }
    return running_since(process.get());
}

std::string boot_identity()
{
    return {};
}

std::optional<process_identity> identity_of(int id)
{
    const auto started = process_start_time(id);
    if (!started) {
        return std::nullopt;
    }
    return process_identity{id, *started, {}};
}

process_end end_process(const process_identity& identity, std::chrono::milliseconds wait, std::error_code& ec)
{
    ec.clear();
    if (identity.id <= 0) {
        return process_end::gone;
    }
    const auto id = static_cast<DWORD>(identity.id);
    // Checked before anything more is asked: while this handle is open the
    // id is no other process's.
    const owned_process checked(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id));
    if (!checked) {
        return failure(::GetLastError(), ec);
    }
    const auto started = running_since(checked.get());
    if (!started) {
        return process_end::gone;
    }
    if (*started != identity.start_time) {
        return process_end::another;
    }
    const owned_process process(
        ::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id));
    if (!process) {
        return failure(::GetLastError(), ec);
    }
    if (running_since(process.get()) != started) {
        return process_end::gone;
    }
    if (!::TerminateProcess(process.get(), 1)) {
        const DWORD error = ::GetLastError();
        // An ended process refuses to be ended.
        if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
            return process_end::gone;
        }
        return failure(error, ec);
    }
    using count = std::chrono::milliseconds::rep;
    const auto milliseconds = std::min<count>(std::max<count>(wait.count(), 0), INFINITE - 1);
    return ::WaitForSingleObject(process.get(), static_cast<DWORD>(milliseconds)) == WAIT_OBJECT_0
               ? process_end::ended
               : process_end::signalled;
}

} // namespace orvi::platform
