/*
 * Splits text on newlines with getline; a final newline adds no empty line, and empty text gives
 * no lines.
 */
#include "tests/support/text_lines.hpp"

#include <sstream>

namespace orvi::test {

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

} // namespace orvi::test
