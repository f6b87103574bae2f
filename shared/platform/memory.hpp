#pragma once

namespace orvi::platform {

// Hands the heap's free pages back to the system, as after a burst of
// connections: with glibc its allocator keeps them mapped otherwise. Nothing
// where the allocator gives them back by itself (Windows).
void give_back_memory();

// Holds the heap to a few arenas where the allocator would give each thread
// one of its own (glibc: up to eight per core): each would keep what a burst
// left in it, and connections allocated on one thread are freed on another.
// Called before the threads start.
void share_heap_arenas();

} // namespace orvi::platform
