#pragma once

#include <string>

#include <boost/regex.hpp>

namespace orvi::process {

// True when the whole line matches the pattern; a match that the regex
// library gives up on (too complex for a very long line) is no match.
bool whole_line_matches(const boost::regex& pattern, const std::string& line);

// Outside text in a log line, escaped as orvi::logging::escaped does.
std::string escaped(const std::string& text);

// A child's output line in a log line: credentials masked, then escaped.
std::string logged_output(const std::string& line);

} // namespace orvi::process
