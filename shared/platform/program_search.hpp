#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

#include "shared/platform/path_text.hpp"

namespace orvi::platform {

// program_file_name: "ROUTE" gives "ROUTE.exe" on Windows and "ROUTE" elsewhere.

// The first program found for the file name in the folders of PATH, in their
// order: on Windows the name itself and then the name with each extension of
// PATHEXT appended; elsewhere the name alone. Only a regular file that is an
// executable program counts; empty folder entries are skipped. The empty path
// when there is none.
boost::filesystem::path search_path(const std::string& file_name);

// This service's own copy of a program the system does not have, kept beside
// the executable: on POSIX, where ROUTE is not part of the system, the path of
// that program when it is there; on Windows always the empty path.
boost::filesystem::path bundled_program(const std::string& file_name);

} // namespace orvi::platform
