#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <winsock2.h>
#include <windows.h>

#include "shared/platform/data_folder.hpp"
#include "shared/platform/windows/file_handle.hpp"

namespace orvi::platform::windows {

// Why a folder found with these attributes and this security descriptor is
// not the service's own: a link, junction or other reparse point, not a
// folder, or rights::rights_fault against account. Nothing when it is.
std::optional<std::string> found_folder_fault(DWORD attributes, PSECURITY_DESCRIPTOR descriptor,
                                              const std::string& account);

// found_folder_fault of the folder open as handle, against the process's
// own account; a fault, with ec set, when it cannot be read.
std::optional<std::string> read_folder_fault(HANDLE folder, boost::system::error_code& ec);

// Judges a folder found, open as handle to read its attributes and rights
// (an open that takes no part in sharing checks).
using folder_judge = std::function<std::optional<std::string>(HANDLE folder, boost::system::error_code& ec)>;

// Whether the folder found, open as handle to read its attributes and
// rights, is a plain folder that an earlier version of the service made
// (rights::earlier_own_folder against the process's own account).
using earlier_judge = std::function<bool(HANDLE folder)>;
bool read_earlier_folder(HANDLE folder);

// Judges a file of a name the service writes, found in a folder an earlier
// version made, open as file (READ_CONTROL): why it is not the service's
// own, nothing when it is.
using file_judge =
    std::function<std::optional<std::string>(HANDLE file, const std::wstring& name, boost::system::error_code& ec)>;
// rights::rights_fault of the file, against the process's own account.
std::optional<std::string> read_file_fault(HANDLE file, const std::wstring& name, boost::system::error_code& ec);

struct taken_folder {
    folder_change change = folder_change::none;
    unique_handle folder;  // the folder at the path, held; none on a failure
    std::string note;      // why the folder found was not taken as it was, and what became of it
};

// secure_folder's steps with the judge given. A missing folder is created
// with rights::own_object::folder. One found is judged through a handle that
// takes no part in sharing checks. When judge finds no fault it is held as it
// is (held_folder_access, held_folder_sharing); when another program holds it
// so that it cannot be held, it is tried again for about a second, then
// refused as it is, with ec and note set: it is never moved aside for that.
// Otherwise (judge finds a fault, or the service's rights cannot open it) it
// is renamed, link or junction itself and never what it names, through the
// handle it was judged by (reopened with the restore privilege enabled for
// that open only, so that rights that deny SYSTEM do not stop it), to
// "<name>.moved-aside-<UTC time>-<random>" beside it in parent (the folder
// above, held; opened by its path when none is given), and a new one is
// created. When earlier says an earlier version made it, what the service
// writes there (own_files::layout_of the folder's name) is carried into the
// new one through that same handle: the files by their exact names, each
// only when it is a plain file with one name that own_file finds no fault
// with, and the service's folders made anew with what is its own in them.
// Everything else (a user's file or folder, a link, a file someone else
// owns) stays in the folder set aside, which is removed only when nothing is
// left in it; the note says what was carried and what was left. ec is set,
// with nothing held, when a step fails.
taken_folder take_folder(const boost::filesystem::path& path, const folder_judge& judge,
                         boost::system::error_code& ec, const earlier_judge& earlier = read_earlier_folder,
                         const file_judge& own_file = read_file_fault, HANDLE parent = INVALID_HANDLE_VALUE);

// The folder at path that secure_folder holds, opened anew through its handle
// (ReOpenFile) with access, sharing as held; INVALID_HANDLE_VALUE when it is
// not held or cannot be opened so, with GetLastError saying why.
unique_handle reopen_held_folder(const boost::filesystem::path& path, DWORD access);

} // namespace orvi::platform::windows
