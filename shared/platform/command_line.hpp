#pragma once

#include <string>
#include <vector>

namespace orvi::platform {

// Program and arguments of a command line, split as a Windows program sees
// them: blanks and tabs separate words; double quotes group (and are dropped);
// in the program name nothing else is special; in the arguments a pair of
// double quotes inside quotes is one literal quote, backslashes are literal
// unless they precede a double quote, where each pair gives one backslash and
// an odd one makes the quote literal.
std::vector<std::string> split_command_line(const std::string& command_line);

// One argument written so that the splitting above gives it back whole:
// unchanged when it has no blank, tab or double quote and is not empty;
// otherwise between double quotes, with a backslash before each double quote
// inside and the backslashes that precede a double quote (or the closing one)
// doubled.
std::string quote_command_line_argument(const std::string& argument);

} // namespace orvi::platform
