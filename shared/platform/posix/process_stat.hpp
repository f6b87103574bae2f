#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvi::platform {

// The start time (field 22) in the text of /proc/<id>/stat; nothing when the
// text is not such a line. The program's name may hold blanks and
// parentheses.
std::optional<std::uint64_t> start_time_in_stat(const std::string& stat);

} // namespace orvi::platform
