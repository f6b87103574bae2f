#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <sys/stat.h>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "shared/platform/named_file.hpp"

namespace orvi::platform::posix {

// Why a folder on the way to a named file, with this status, may not be
// passed (folder is its path so far); nothing when it may.
using folder_judge = std::optional<std::string> (*)(const std::string& folder, const struct stat& status);

// Opens (O_PATH) the folder that holds the last name of text, which name
// gets, without following a link anywhere on the way: each folder from /
// (from the working folder for a relative path) is opened by its name in the
// one before, and must be a folder itself, never a link to one; ".." is the
// parent of the folder reached so far. judge, when given, judges each folder
// (the first one too) before anything is opened through it. -1 with error set
// (errno's value) when there is no such folder: ELOOP for a link on the way,
// ENOTDIR for something else, EACCES with fault set to why for a folder judge
// refuses, and, once the whole way is open, EISDIR when the path can only
// name a folder (it ends in "/", "." or "..", or is empty), as the system
// would read it.
int open_parent(const std::string& text, std::string& name, int& error, folder_judge judge = nullptr,
                std::string* fault = nullptr);

// What read_named_file says when open_parent or the open of the entry failed
// with error (errno's value): missing, refused (a link, a folder's name) or
// failed with ec set.
file_read unopened(int error, boost::system::error_code& ec);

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
