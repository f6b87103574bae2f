#include "shared/platform/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvi::platform {

void give_back_memory()
{
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

void share_heap_arenas()
{
#if defined(__GLIBC__)
    ::mallopt(M_ARENA_MAX, 2);
#endif
}

} // namespace orvi::platform
