#include "shared/platform/event_log.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "shared/platform/event_log_writer.hpp"

namespace orvi::platform {

namespace {

std::mutex event_observer_mutex;
event_observer events_observer;
std::atomic<bool> refused{false};

} // namespace

void observe_events(event_observer next)
{
    std::lock_guard<std::mutex> lock(event_observer_mutex);
    events_observer = std::move(next);
}

void refuse_event_sources(bool refuse)
{
    refused = refuse;
}

bool report_event(const wchar_t* source, event_type type, const std::wstring& first, const std::wstring& second)
{
    if (refused) {
        return false;
    }
    const std::wstring name = source != nullptr ? source : L"";
    if (!detail::write_event(name, type, first, second)) {
        return false;
    }
    event_observer current;
    {
        std::lock_guard<std::mutex> lock(event_observer_mutex);
        current = events_observer;
    }
    if (current) {
        current(event_record{name, type, first, second});
    }
    return true;
}

} // namespace orvi::platform
