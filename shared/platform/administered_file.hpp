#pragma once

#include <cstddef>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "shared/platform/named_file.hpp"

namespace orvi::platform {

// read_named_file for a file that a setting names, which anyone on the
// machine may have set: read only where the administrators alone can change
// the file and every folder above it, as the service's own files are
// judged, so that no one else can have written it or can swap it, or a
// folder on the way, for another. Each folder is judged as it is held on the
// way down from the root, before the next is opened through it, and the
// file on the handle it is read through; one that fails is file_read::refused.
// Others may read them. Only a full path is read; any other is refused.
// fault gets why for anything but file_read::read (the path and what is
// wrong, for the service's log alone: it tells of files the one who named
// it may not see).
// POSIX: every folder from / is owned by root or the service's account, and
// no one else may write in it unless its sticky bit is set
// (folder_chain_fault's rule); the file is owned by one of them and no one
// else may write it (read_service_file's rule).
// Windows: the file and every folder from the drive's root pass
// rights::administered_fault against the service's account.
file_read read_administered_file(const boost::filesystem::path& path, std::string& text,
                                 boost::system::error_code& ec, std::size_t limit, std::string& fault);

} // namespace orvi::platform
