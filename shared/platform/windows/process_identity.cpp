#include "shared/platform/process_identity.hpp"

#include <winsock2.h>
#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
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

// The id of the process that started this one; 0 when it cannot be told.
DWORD parent_id()
{
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    const owned_process held(snapshot);
    const DWORD self = ::GetCurrentProcessId();
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) {
            return entry.th32ParentProcessID;
        }
    }
    return 0;
}

// Checks the process and ends it: signalled, with its handle in handle, once
// told to end; anything else when it was not.
process_end kill_process(const process_identity& identity, owned_process& handle, std::error_code& ec)
{
    ec.clear();
    if (never_a_child(identity.id)) {
        return process_end::not_a_child;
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
    owned_process process(::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id));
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
    handle = std::move(process);
    return process_end::signalled;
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

bool never_a_child(int id)
{
    if (id <= 0) {
        return true;
    }
    const auto process = static_cast<DWORD>(id);
    return process == ::GetCurrentProcessId() || process == parent_id();
}

std::vector<process_ending> end_processes(const std::vector<process_identity>& processes,
                                          std::chrono::milliseconds wait)
{
    std::vector<process_ending> endings(processes.size());
    std::vector<owned_process> handles(processes.size());
    for (std::size_t at = 0; at < processes.size(); ++at) {
        endings[at].end = kill_process(processes[at], handles[at], endings[at].ec);
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (std::size_t at = 0; at < processes.size(); ++at) {
        if (endings[at].end != process_end::signalled) {
            continue;
        }
        using count = std::chrono::milliseconds::rep;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto milliseconds = std::min<count>(std::max<count>(left.count(), 0), INFINITE - 1);
        if (::WaitForSingleObject(handles[at].get(), static_cast<DWORD>(milliseconds)) == WAIT_OBJECT_0) {
            endings[at].end = process_end::ended;
        }
    }
    return endings;
}

} // namespace orvi::platform
