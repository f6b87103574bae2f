#pragma once

#include <string>

#include <boost/utility/string_view.hpp>

namespace orvi::logging {

// Text from outside made safe for one log line: CR, LF and tab become "\r",
// "\n" and "\t", every other control character and DEL "\xNN", and a
// backslash "\\", so no text can end the line or pass for an escape.
std::string log_text(boost::string_view text);

} // namespace orvi::logging
