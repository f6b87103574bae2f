#include "shared/platform/memory.hpp"

namespace orvi::platform {

// The process heap decommits free pages by itself.
void give_back_memory() {}

// The process heap is one for all threads.
void share_heap_arenas() {}

} // namespace orvi::platform
