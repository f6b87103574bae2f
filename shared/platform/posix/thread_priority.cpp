#include "shared/platform/thread_priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvi::platform {

bool lower_thread_priority()
{
    // On Linux a thread is a task of its own: the nice value of its task
    // number is the thread's alone.
    const auto task = static_cast<id_t>(::syscall(SYS_gettid));
    return ::setpriority(PRIO_PROCESS, task, 19) == 0;
}

} // namespace orvi::platform
