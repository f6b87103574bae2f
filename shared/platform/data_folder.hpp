#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

namespace orvi::platform {

// What secure_folder had to do.
enum class folder_change { none, created, tightened };

// Makes path a folder that only the service's account and the administrators
// may change and every user may read. A missing folder is created with these
// rights from the start (its parent must exist); an existing one that others
// may change, or that another account owns, gets them. A link or anything
// else that is not a plain folder in its place is an error, as is a folder
// that cannot be tightened.
// POSIX: owned by the effective user, mode 0755 (an existing 0700 is kept).
// Windows: owned by Administrators, with a protected ACL: SYSTEM and
// Administrators full control, Users read and execute, inherited below.
folder_change secure_folder(const boost::filesystem::path& path, boost::system::error_code& ec);

// What read_service_file found.
enum class file_read { read, missing, refused, failed };

// Reads the whole file at path, opened without following a link and without
// blocking, only when it is a regular file that the service's account or the
// administrators own and no one else may change. Anything else that is there
// (a link, a FIFO, a device, a folder, a file someone else planted) is
// refused; a failure to open or read an accepted file sets ec, as does a file
// of more than limit bytes (file_too_large), of which nothing is kept.
file_read read_service_file(const boost::filesystem::path& path, std::string& text, boost::system::error_code& ec,
                            std::size_t limit = std::numeric_limits<std::size_t>::max());

// $ProgramData joined with the names, every folder from $ProgramData/<first>
// down secured with secure_folder. A tightened folder is logged as a warning,
// a folder that cannot be made safe as an error, under the tag. Empty when
// ProgramData is unset or not a folder, or a folder could not be made safe.
boost::filesystem::path service_folder(const std::vector<std::string>& names, const char* tag);

} // namespace orvi::platform
