#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include <winsock2.h>
#include <windows.h>

namespace orvi::platform::windows {

// Closes the handle when it goes out of scope; INVALID_HANDLE_VALUE is left alone.
struct handle_closer {
    void operator()(HANDLE handle) const
    {
        if (handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle);
        }
    }
};
using unique_handle = std::unique_ptr<void, handle_closer>;

// Frees what the system allocated for the caller with LocalAlloc, such as a
// security descriptor.
struct local_deleter {
    void operator()(void* memory) const { ::LocalFree(memory); }
};
using local_memory = std::unique_ptr<void, local_deleter>;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A held folder is open for listing and traversing, which take part in
// sharing checks, and shares no delete: while it is open, no one can rename,
// remove or replace it (or open it for that).
constexpr DWORD held_folder_access = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD held_folder_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

// GetLastError's ERROR_STOPPED_ON_SYMLINK, which the SDK headers do not all
// define: what was opened is a link, junction or other reparse point.
constexpr DWORD error_reparse_point = 681;

// A folder, and not a link, junction or other reparse point.
inline bool is_plain_folder(DWORD attributes)
{
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == FILE_ATTRIBUTE_DIRECTORY;
}

// Opens the file or folder at path itself, never what a link, junction or
// other reparse point there names. INVALID_HANDLE_VALUE when it cannot be
// opened, with GetLastError saying why.
inline unique_handle open_entry(const boost::filesystem::path& path, DWORD access, DWORD share = share_all)
{
    return unique_handle(::CreateFileW(path.wstring().c_str(), access, share, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Writes all size bytes to the file; false when they could not all be
// written, with GetLastError saying why.
inline bool write_all(HANDLE file, const char* data, std::size_t size)
{
    while (size > 0) {
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!::WriteFile(file, data, chunk, &written, nullptr)) {
            return false;
        }
        if (written == 0) {
            ::SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

enum class read_end { read, failed, too_large };

// Appends what is left of the file to text, never more than limit bytes in
// all (text's own included); failed leaves GetLastError as ReadFile set it.
inline read_end read_to_end(HANDLE file, std::string& text, std::size_t limit)
{
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file, buffer, sizeof(buffer), &got, nullptr)) {
            return read_end::failed;
        }
        if (got == 0) {
            return read_end::read;
        }
        if (text.size() > limit || got > limit - text.size()) {
            return read_end::too_large;
        }
        text.append(buffer, got);
    }
}

} // namespace orvi::platform::windows
