#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace certificate_utility {

// Text from outside (file content, paths) made safe for one log line, as
// orvi::logging::escaped writes it: CR and LF as \r and \n; every other
// control character, the bidirectional controls and bytes that are not UTF-8
// as \xNN.
std::string log_text(const std::string& text);

// A path as console messages show it: between double quotes, with a double
// quote or an ampersand preceded by an ampersand (as Boost.Filesystem writes
// a path), as UTF-8, and with every control character escaped, so that a
// folder's name can neither end the line nor start a forged one.
std::string printed_path(const boost::filesystem::path& path);

} // namespace certificate_utility
