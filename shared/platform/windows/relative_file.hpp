#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include <winsock2.h>
#include <windows.h>
#include <winternl.h>

#include "shared/platform/windows/file_handle.hpp"

namespace orvi::platform::windows {

// Opens the entry name of the folder that the handle folder holds, wherever
// that folder is now and whatever another path names (NtCreateFile with the
// folder as its root directory). name is one entry's name, never a path.
// disposition and options are NtCreateFile's (FILE_OPEN, FILE_CREATE;
// FILE_OPEN_REPARSE_POINT, FILE_NON_DIRECTORY_FILE, ...); the handle is
// synchronous, and a new file gets attributes. With FILE_COMPLETE_IF_OPLOCKED
// an open that would wait for another program's oplock to break fails at
// once instead. A file or folder created gets descriptor's rights when one
// is given. INVALID_HANDLE_VALUE when it cannot be opened, with
// GetLastError saying why.
unique_handle open_in_folder(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share,
                             ULONG disposition, ULONG options, ULONG attributes = FILE_ATTRIBUTE_NORMAL,
                             PSECURITY_DESCRIPTOR descriptor = nullptr);

// The folder at path itself, held (held_folder_access and extra,
// held_folder_sharing; never what a reparse point there names).
// INVALID_HANDLE_VALUE when it cannot be opened, with GetLastError saying
// why: error_reparse_point for a link, junction or other reparse point,
// ERROR_DIRECTORY for anything else that is not a folder.
unique_handle hold_folder(const boost::filesystem::path& path, ACCESS_MASK extra = 0);

// hold_folder for the folder name of the folder that the handle folder
// holds, opened through that handle (open_in_folder, with options added).
unique_handle hold_folder_in(HANDLE folder, const std::wstring& name, ACCESS_MASK extra = 0, ULONG options = 0);

// The names of the entries of the folder open as folder (with
// FILE_LIST_DIRECTORY), "." and ".." left out, in the order the file system
// lists them.
std::vector<std::wstring> entry_names(HANDLE folder);

// Gives the open file or folder the name name in the folder that the handle
// folder holds; an entry of that name is replaced (a link itself, never what
// it names) only when replace is set. False with GetLastError saying why.
bool rename_in_folder(HANDLE file, HANDLE folder, const std::wstring& name, bool replace);

// Marks the file or folder open as file (with DELETE) to be removed once its
// last handle is closed; false with GetLastError saying why.
inline bool delete_open_file(HANDLE file)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

} // namespace orvi::platform::windows
