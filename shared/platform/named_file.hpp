#pragma once

#include <cstddef>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

namespace orvi::platform {

// What reading a file by its name found.
enum class file_read { read, missing, refused, failed };

// Reads the whole file at path, opened without following a link anywhere on
// its path and without blocking, only when it is a regular file with one
// name: a link (as the file or as any folder above it), a FIFO, a device or a
// folder is refused, and never opened for reading; so is a file with another
// name too (a hard link), which is no one's own file. A path that can only name a folder
// (ending in a slash, "." or "..") is refused as well, or fails as the
// system would fail it (not_a_directory after a file). A file of more than limit bytes fails with
// file_too_large before anything is read; any other failure to open or read
// sets ec as the system said. Nothing is kept in text unless read.
// POSIX: each folder from / opened in the one before (O_PATH | O_NOFOLLOW),
// then the last name the same way, and only a regular file opened again for
// reading through /proc/self/fd (without /proc nothing is read); a relative
// path starts from the working folder. Windows: only a full path on a fixed
// or removable local drive ("X:\...") is opened; any other path (relative,
// "X:name", "\name", network, device, pipe, "\\?\" or "\\.\", a name with
// ':') fails before anything is opened, with ec in drive_path_category
// saying why. Then the root, then each folder below opened through the handle of the one above
// it, each held to list and traverse it without delete sharing (so that none
// can be renamed or replaced during the read) and refused when it is a
// reparse point; then the entry itself through its folder's handle, no
// reparse point, a disk file; an open that would wait for another program's
// oplock fails instead.
file_read read_named_file(const boost::filesystem::path& path, std::string& text, boost::system::error_code& ec,
                          std::size_t limit);

} // namespace orvi::platform
