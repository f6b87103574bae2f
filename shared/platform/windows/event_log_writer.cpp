#include "shared/platform/event_log_writer.hpp"

#include <winsock2.h>
#include <windows.h>

#include <exception>
#include <mutex>
#include <set>

#include "shared/platform/windows/module.hpp"

namespace orvi::platform::detail {

namespace {

// Makes source an event source of the Application log whose message text
// is in this executable's message table, once per process. The service runs
// with the rights this takes; without them events are still written, with
// Event Viewer lacking their text.
void register_source(const std::wstring& source)
{
    static std::mutex mutex;
    static std::set<std::wstring> registered;
    std::lock_guard<std::mutex> lock(mutex);
    if (!registered.insert(source).second) {
        return;
    }
    std::wstring path;
    try {
        path = executable_path();
    } catch (const std::exception&) {
        return;
    }
    const std::wstring key_name = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + source;
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                          nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return;
    }
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                     static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof(types));
    ::RegCloseKey(key);
}

} // namespace

bool write_event(const std::wstring& source, event_type type, const std::wstring& first, const std::wstring& second)
{
    register_source(source);
    HANDLE handle = ::RegisterEventSourceW(nullptr, source.c_str());
    if (handle == nullptr) {
        return false;
    }
    LPCWSTR strings[2] = {first.c_str(), second.c_str()};
    // Event 0 of the message table reads "%1: %2".
    const BOOL written = ::ReportEventW(handle, static_cast<WORD>(type), 0, 0, nullptr, 2, 0, strings, nullptr);
    ::DeregisterEventSource(handle);
    return written != FALSE;
}

} // namespace orvi::platform::detail
