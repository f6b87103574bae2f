#pragma once

#include <functional>
#include <string>

namespace orvi::platform {

enum class event_type { error = 1, information = 4 };

// Writes one event with two strings under an event source named source.
// False, with nothing written, when the source cannot be registered.
// POSIX: syslog with the source as ident, and the line on standard error.
bool report_event(const wchar_t* source, event_type type, const std::wstring& first, const std::wstring& second);

struct event_record {
    std::wstring source;
    event_type type;
    std::wstring first;
    std::wstring second;
};

// Every event written is also handed to the observer while one is set.
using event_observer = std::function<void(const event_record&)>;
void observe_events(event_observer observer);

// While set, event sources cannot be registered (a test seam).
void refuse_event_sources(bool refuse);

} // namespace orvi::platform
