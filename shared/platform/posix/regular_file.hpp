#pragma once

#include <cstddef>
#include <string>

#include <sys/stat.h>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "shared/platform/named_file.hpp"

namespace orvi::platform::posix {

// Reads the whole entry name of folder (AT_FDCWD: the working folder, or a
// path from /) when it is a regular file with one name that accept, when
// given, takes, of
// at most limit bytes (failed with file_too_large otherwise); found, when
// given, gets its status once read. Nothing but a regular file is ever opened
// for reading, so no device's or FIFO's open routine runs: the entry is
// opened as a path alone (O_PATH | O_NOFOLLOW), must be a regular file, and
// that same inode is then opened for reading through /proc/self/fd and
// checked again. A link as the last name is refused; without /proc nothing
// is read (failed with proc_not_mounted()).
file_read read_regular_at(int folder, const std::string& name, std::string& text, boost::system::error_code& ec,
                          std::size_t limit, bool (*accept)(const struct stat&), struct stat* found = nullptr);

// Why a regular file was not read when /proc/self/fd is not there.
boost::system::error_code proc_not_mounted();

// read_regular_at from the working folder: only the last name must not be a
// link, the folders above are the caller's to trust.
file_read read_regular_file(const boost::filesystem::path& path, std::string& text, boost::system::error_code& ec,
                            std::size_t limit, bool (*accept)(const struct stat&));

} // namespace orvi::platform::posix
