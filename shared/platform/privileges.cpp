/*
 * Answers is_administrator from a test override when one is set, otherwise from
 * detail::process_is_administrator; the override is read and written under one mutex.
 */
#include "shared/platform/privileges.hpp"

#include <mutex>

namespace orvi::platform {

namespace {

std::mutex override_mutex;
std::optional<bool> overridden;

} // namespace

bool is_administrator()
{
    {
        std::lock_guard<std::mutex> lock(override_mutex);
        if (overridden) {
            return *overridden;
        }
    }
    // Runs after the lock is released, so the platform check never holds the mutex.
    return detail::process_is_administrator();
}

void override_administrator(std::optional<bool> answer)
{
    std::lock_guard<std::mutex> lock(override_mutex);
    overridden = answer;
}

} // namespace orvi::platform
