#pragma once

#include <string>
#include <string_view>

namespace orvi::logging {

// Outside text made safe for one log line: CR, LF and TAB become \r, \n and
// \t, a backslash becomes \\, every other control byte (and DEL) \xNN.
std::string escaped(std::string_view text);

} // namespace orvi::logging
