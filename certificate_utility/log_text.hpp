#pragma once

#include <string>

namespace certificate_utility {

// Text from outside (file content, paths) made safe for one log line: CR, LF,
// tab and every other control character are written as \r, \n, \t or \xNN.
std::string log_text(const std::string& text);

} // namespace certificate_utility
