#include "shared/platform/event_log_writer.hpp"

#include <winsock2.h>
#include <windows.h>

namespace orvi::platform::detail {

bool write_event(const std::wstring& source, event_type type, const std::wstring& first, const std::wstring& second)
{
    HANDLE handle = RegisterEventSourceW(nullptr, source.c_str());
    if (handle == nullptr) {
        return false;
    }
    LPCWSTR strings[2] = {first.c_str(), second.c_str()};
    ReportEventW(handle, static_cast<WORD>(type), 0, 0, nullptr, 2, 0, strings, nullptr);
    DeregisterEventSource(handle);
    return true;
}

} // namespace orvi::platform::detail
