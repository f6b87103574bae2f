#include "shared/platform/service_host.hpp"

#include <mutex>
#include <utility>

#include "shared/platform/service_host_observer.hpp"

namespace orvi::platform {

namespace {

std::mutex observer_mutex;
service_status_observer observer;

} // namespace

void observe_service_status(service_status_observer next)
{
    std::lock_guard<std::mutex> lock(observer_mutex);
    observer = std::move(next);
}

namespace detail {

void notify_service_status(const service_status& status)
{
    service_status_observer current;
    {
        std::lock_guard<std::mutex> lock(observer_mutex);
        current = observer;
    }
    if (current) {
        current(status);
    }
}

} // namespace detail

} // namespace orvi::platform
