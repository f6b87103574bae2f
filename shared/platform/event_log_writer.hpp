#pragma once

#include <string>

#include "shared/platform/event_log.hpp"

namespace orvi::platform::detail {

// Registers the event source, writes the event, deregisters the source.
bool write_event(const std::wstring& source, event_type type, const std::wstring& first,
                 const std::wstring& second);

} // namespace orvi::platform::detail
