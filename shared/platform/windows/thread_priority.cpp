#include "shared/platform/thread_priority.hpp"

#include <winsock2.h>
#include <windows.h>

namespace orvi::platform {

bool lower_thread_priority()
{
    return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST) != FALSE;
}

} // namespace orvi::platform
