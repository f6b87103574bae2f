#pragma once

#include <string>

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
// synchronous, and a new file gets attributes. INVALID_HANDLE_VALUE when it
// cannot be opened, with GetLastError saying why.
unique_handle open_in_folder(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share,
                             ULONG disposition, ULONG options, ULONG attributes = FILE_ATTRIBUTE_NORMAL);

// Gives the open file the name name in the folder that the handle folder
// holds, replacing the entry there (a link is replaced, not followed); false
// with GetLastError saying why.
bool rename_in_folder(HANDLE file, HANDLE folder, const std::wstring& name);

} // namespace orvi::platform::windows
