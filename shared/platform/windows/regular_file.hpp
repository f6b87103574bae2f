#pragma once

#include <cstddef>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <winsock2.h>
#include <windows.h>

#include "shared/platform/named_file.hpp"

namespace orvi::platform::windows {

// read_named_file's checks of the file itself, with the open file handed to
// check, when given, before it is read: anything but file_read::read (ec set
// for failed) is returned as is. Only the entry itself must not be a reparse
// point: the folders above are the caller's to trust.
file_read read_regular_file(const boost::filesystem::path& path, std::string& text, boost::system::error_code& ec,
                            std::size_t limit, file_read (*check)(HANDLE, boost::system::error_code&));

} // namespace orvi::platform::windows
