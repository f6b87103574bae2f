#pragma once

#include "shared/platform/service_host.hpp"

namespace orvi::platform::detail {

// Hands a status report to the observer of observe_service_status.
void notify_service_status(const service_status& status);

} // namespace orvi::platform::detail
