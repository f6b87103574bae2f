#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <winsock2.h>
#include <windows.h>

#include "shared/platform/named_file.hpp"
#include "shared/platform/windows/file_handle.hpp"

namespace orvi::platform::windows {

// read_named_file's hold on the folders above the file at full (absolute,
// lexically normal): the root by its path, then each folder below opened
// through the handle of the one above it, all with hold_folder, into held
// (the last one the file's folder). Until held is let go, none of them can
// be renamed, removed or replaced. file_read::refused when one is a reparse
// point, missing when one is not there, failed with ec set otherwise;
// file_read::read when all are held.
file_read hold_folders_above(const boost::filesystem::path& full, std::vector<unique_handle>& held,
                             boost::system::error_code& ec);

// read_named_file's checks of the file open in file (INVALID_HANDLE_VALUE:
// GetLastError says why it could not be opened), then its reading: a disk
// file with one name, no folder and no reparse point, handed to check, when
// given, before it is read; anything but file_read::read (ec set for failed)
// is returned as is.
file_read read_open_file(const unique_handle& file, std::string& text, boost::system::error_code& ec,
                         std::size_t limit, file_read (*check)(HANDLE, boost::system::error_code&));

// read_named_file's checks of the file itself, with the open file handed to
// check, when given, before it is read: anything but file_read::read (ec set
// for failed) is returned as is. Only the entry itself must not be a reparse
// point: the folders above are the caller's to trust.
file_read read_regular_file(const boost::filesystem::path& path, std::string& text, boost::system::error_code& ec,
                            std::size_t limit, file_read (*check)(HANDLE, boost::system::error_code&));

} // namespace orvi::platform::windows
