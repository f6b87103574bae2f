#pragma once

namespace orvi::platform {

// Gives the calling thread the lowest scheduling priority the system grants
// without rights beyond the process's own, so its work runs only on time
// other threads leave. Affects the calling thread alone; false when the
// system refused.
bool lower_thread_priority();

} // namespace orvi::platform
