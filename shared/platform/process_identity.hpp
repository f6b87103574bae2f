#pragma once

#include <cstdint>
#include <optional>
#include <system_error>

namespace orvi::platform {

// A process told apart from any later one that gets its id: the id and the
// moment it started, in the system's own units (POSIX: clock ticks after
// boot, field 22 of /proc/<id>/stat; Windows: its creation time as a
// FILETIME count).
struct process_identity {
    int id = 0;
    std::uint64_t start_time = 0;
};

// When the process with this id started; nothing when no such process runs
// or its start cannot be read.
std::optional<std::uint64_t> process_start_time(int id);

enum class process_end {
    ended,   // it ran and was killed
    gone,    // no process runs under the id
    another, // the id belongs to a process that started at another time
    failed,  // ec says why
};

// Kills the process, and only that one: a process that took its id over is
// left alone (the check and the kill reach the same process).
process_end end_process(const process_identity& process, std::error_code& ec);

} // namespace orvi::platform
