#pragma once

#include <optional>

namespace orvi::platform {

// True when the process runs with administrator rights: on Windows a member
// of the built-in Administrators group, on POSIX effective user id 0.
bool is_administrator();

// While set, is_administrator answers this value (a test seam).
void override_administrator(std::optional<bool> answer);

namespace detail {
bool process_is_administrator();
} // namespace detail

} // namespace orvi::platform
