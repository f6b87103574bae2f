#include "shared/platform/process_identity.hpp"

#include <winsock2.h>
#include <windows.h>

#include <memory>

namespace orvi::platform {

namespace {

struct process_closer {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using owned_process = std::unique_ptr<void, process_closer>;

std::error_code system_error_of(DWORD code)
{
    return std::error_code(static_cast<int>(code), std::system_category());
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

process_end end_process(const process_identity& identity, std::error_code& ec)
{
    ec.clear();
    if (identity.id <= 0) {
        return process_end::gone;
    }
    // The handle names this process and no later one with its id.
    const owned_process process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE,
                                               FALSE, static_cast<DWORD>(identity.id)));
    if (!process) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_INVALID_PARAMETER) {
            return process_end::gone;
        }
        ec = system_error_of(error);
        return process_end::failed;
    }
    const auto started = running_since(process.get());
    if (!started) {
        return process_end::gone;
    }
    if (*started != identity.start_time) {
        return process_end::another;
    }
    if (!::TerminateProcess(process.get(), 1)) {
        ec = system_error_of(::GetLastError());
        return process_end::failed;
    }
    return process_end::ended;
}

} // namespace orvi::platform
