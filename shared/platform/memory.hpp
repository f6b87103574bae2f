#pragma once

namespace orvi::platform {

// Hands the heap's free pages back to the system, as after a burst of
// connections: with glibc its allocator keeps them mapped otherwise. Nothing
// where the allocator gives them back by itself (Windows).
void give_back_memory();

} // namespace orvi::platform
