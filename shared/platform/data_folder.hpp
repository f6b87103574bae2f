#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "shared/platform/named_file.hpp"

namespace orvi::platform {

// What secure_folder had to do.
enum class folder_change { none, created, tightened, moved_aside };

// Makes path a folder that only the service's account and the administrators
// may open (users see only that it exists). A missing folder is created with these
// rights from the start (its parent must exist). A link or anything else
// that is not a plain folder in its place is an error on POSIX, as is a
// folder that cannot be made safe; note, when given, says what was wrong
// with the folder found and what became of it.
// POSIX: owned by the effective user, mode 0700; an existing folder that
// others may change, or that another account owns, is tightened in place,
// and one that others may only read or list (0755, as earlier versions made
// it) is made 0700 without a note.
// Windows: SYSTEM and Administrators full control, no entry for anyone else,
// inherited below, protected (rights::own_entries). A folder found is taken
// as it is only when it passes rights::rights_fault; anything else in its
// place (another owner, wider rights, a link or junction) is never given new
// rights in place, where a handle opened before would keep its access: it is
// moved aside, beside it as "<name>.moved-aside-<UTC time>-<random>", and
// made anew (what a folder of an earlier version held is moved into the new
// one).
// The folder is then held open without delete sharing, so that no one can
// rename, remove or replace it, until release_service_folders(); a folder
// held already is taken as it is. A folder with the service's own rights
// that another program holds so that it cannot be held is refused (ec set,
// after about a second of tries) and left as it is, with all it holds.
folder_change secure_folder(const boost::filesystem::path& path, boost::system::error_code& ec,
                            std::string* note = nullptr);

// Lets go of the folders secure_folder holds (Windows; POSIX holds none).
void release_service_folders();

// read_named_file, only for a file that the service's account or the
// administrators own and no one else may change: a file someone else planted
// is refused as well.
file_read read_service_file(const boost::filesystem::path& path, std::string& text, boost::system::error_code& ec,
                            std::size_t limit = std::numeric_limits<std::size_t>::max());

// Why the folder at path could be changed, or swapped for another, by someone
// other than the administrators and the service's account; nothing when it
// cannot. POSIX: every folder from / down to path itself (links resolved
// first) must be owned by root or the service's account, and no one else may
// write in it unless its sticky bit is set (as on /tmp, where no one renames
// what another owns). Windows: nothing is checked here; %ProgramData% and
// the folders above it are the system's, and secure_folder holds the folders
// below it that the service uses.
std::optional<std::string> folder_chain_fault(const boost::filesystem::path& path);

// $ProgramData joined with the names, every folder from $ProgramData/<first>
// down secured with secure_folder (on Windows held from then on). A folder
// tightened or moved aside is logged as a warning, a folder that cannot be
// made safe as an error, under the tag. Empty when ProgramData is unset or
// not a folder, or a folder could not be made safe; failure, when given, then
// says why.
boost::filesystem::path service_folder(const std::vector<std::string>& names, const char* tag,
                                       std::string* failure = nullptr);

} // namespace orvi::platform
