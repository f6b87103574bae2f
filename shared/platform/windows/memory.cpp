#include "shared/platform/memory.hpp"

namespace orvi::platform {

// The process heap decommits free pages by itself.
void give_back_memory() {}

} // namespace orvi::platform
