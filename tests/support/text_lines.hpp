#pragma once

#include <string>
#include <vector>

namespace orvi::test {

// The lines of text, without their ends.
std::vector<std::string> lines_of(const std::string& text);

} // namespace orvi::test
