/*
 * Keeps one process-wide status observer behind a mutex. observe_service_status replaces it, and
 * notify_service_status copies it under the lock and calls the copy after the lock is released, so
 * an observer can itself set a new observer without deadlocking.
 */
#include "shared/platform/service_host.hpp"

#include <mutex>
#include <utility>

#include "shared/platform/service_host_observer.hpp"

namespace orvi::platform {

namespace {

std::mutex status_observer_mutex;
service_status_observer status_observer;

} // namespace

void observe_service_status(service_status_observer next)
{
    std::lock_guard<std::mutex> lock(status_observer_mutex);
    status_observer = std::move(next);
}

namespace detail {

void notify_service_status(const service_status& status)
{
    service_status_observer current;
    {
        std::lock_guard<std::mutex> lock(status_observer_mutex);
        current = status_observer;
    }
    // An empty observer, whether none was ever set or an empty function replaced it, means the
    // report goes nowhere.
    if (current) {
        current(status);
    }
}

} // namespace detail

} // namespace orvi::platform
