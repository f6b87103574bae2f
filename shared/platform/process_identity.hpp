#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace orvi::platform {

// A process told apart from any later one that gets its id: the id, the
// moment it started, in the system's own units (POSIX: clock ticks after
// boot, field 22 of /proc/<id>/stat; Windows: its creation time as a
// FILETIME count), and on POSIX the boot it ran in, without which the start
// time tells nothing (empty on Windows, whose creation time is a date).
struct process_identity {
    int id = 0;
    std::uint64_t start_time = 0;
    std::string boot;
};

inline bool operator==(const process_identity& left, const process_identity& right)
{
    return left.id == right.id && left.start_time == right.start_time && left.boot == right.boot;
}

// The identity of this boot of the system (POSIX: the text of
// /proc/sys/kernel/random/boot_id, a lowercase UUID); empty on Windows, and
// when it cannot be read.
std::string boot_identity();

// True for text in the form of a boot identity: a lowercase UUID.
bool is_boot_identity(const std::string& text);

// When the process with this id started; nothing when no such process runs
// or its start cannot be read.
std::optional<std::uint64_t> process_start_time(int id);

// The identity of the process with this id; nothing when no such process
// runs or its start cannot be read.
std::optional<process_identity> identity_of(int id);

enum class process_end {
    ended,       // it ran, was killed and has ended
    signalled,   // it was killed but had not ended within the wait
    gone,        // no process runs under the id
    orphans,     // gone, but a process group of its number is left: left alone
    another,     // the id is another process's now
    other_boot,  // POSIX: recorded in another boot or without one (or this
                 // system has no boot identity): nothing tells which process it was
    not_a_child, // an id no child of this process can have (never_a_child)
    refused,     // the system does not let this process end it, now or later (ec)
    failed,      // ec says why
};

// True for an id that no child of this process can have, which end_process
// never touches whatever is recorded: 0 or below, this process and its
// parent, and on POSIX 1 (the first process; as a group, every process) and
// the groups and session of this process and the group of its parent.
bool never_a_child(int id);

// Kills the process, and only that one, with what it started: on POSIX its
// process group (signalled while the process, its leader, is known to run),
// on Windows the process alone (its job ended with the job's last handle).
// A process that took its id over is left alone (the check and the kill reach
// the same process); so is, on POSIX, a process recorded without its boot or
// in another boot, and a group whose leader is gone: nothing shows the
// group's number is still the leader's. Waits at most `wait` for the process
// to end.
process_end end_process(const process_identity& process, std::chrono::milliseconds wait, std::error_code& ec);

struct process_ending {
    process_end end = process_end::gone;
    std::error_code ec;
};

// end_process for each process, in order, within one wait: every process is
// checked and killed first, then all are waited for, at most `wait` in all.
std::vector<process_ending> end_processes(const std::vector<process_identity>& processes,
                                          std::chrono::milliseconds wait);

} // namespace orvi::platform
