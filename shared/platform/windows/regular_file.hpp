#pragma once

#include <cstddef>
#include <functional>
#include <optional>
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
// extra access rights are asked for each folder as well.
file_read hold_folders_above(const boost::filesystem::path& full, std::vector<unique_handle>& held,
                             boost::system::error_code& ec, ACCESS_MASK extra = 0);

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

// Why a file or folder, open as handle, may not be read or passed; nothing
// when it may; ec set when that could not be found out.
using handle_judge = std::function<std::optional<std::string>(HANDLE handle, boost::system::error_code& ec)>;

// read_named_file, with each folder held on the way down (the drive's root
// first, open with READ_CONTROL too) handed to folder_judge, and the file,
// once open, to file_judge, before anything is read: a fault either gives
// makes it file_read::refused (failed when ec was set). fault gets why for
// anything but file_read::read.
file_read read_judged_file(const boost::filesystem::path& path, std::string& text, boost::system::error_code& ec,
                           std::size_t limit, const handle_judge& folder_judge, const handle_judge& file_judge,
                           std::string& fault);

} // namespace orvi::platform::windows
