/*
 * Opens a private file by name in an own_folder, replacing any entry already there, and appends to
 * it with writes placed at the end of the file. The handle lives in handle_ as an integer, and
 * closed marks that none is open. truncate and append need an open file and report
 * bad_file_descriptor otherwise.
 */
#include "shared/platform/append_file.hpp"

#include <winsock2.h>
#include <windows.h>
#include <io.h>

#include "shared/platform/own_folder.hpp"
#include "shared/platform/windows/file_handle.hpp"
#include "shared/platform/windows/last_error.hpp"
#include "shared/platform/windows/relative_file.hpp"
#include "shared/platform/windows/security.hpp"
#include "shared/platform/windows/utf8.hpp"

namespace orvi::platform {

namespace {

HANDLE native(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

constexpr DWORD file_access = FILE_APPEND_DATA | FILE_WRITE_DATA | SYNCHRONIZE;

} // namespace

append_file::~append_file()
{
    close();
}

void append_file::open(const own_folder& folder, const std::string& name, boost::system::error_code& ec)
{
    // Closes any earlier handle first, so it is not leaked. On every failure below, handle_ stays
    // closed and ec is set.
    close();
    ec.clear();
    const auto at = reinterpret_cast<HANDLE>(folder.native());
    // A folder handle of -1 means the folder is not open.
    if (folder.native() == -1) {
        ec = boost::system::errc::make_error_code(boost::system::errc::bad_file_descriptor);
        return;
    }
    const auto wide = detail::widen(name);
    {
        // The rights of a file that is overwritten are kept: it goes first.
        const auto old = windows::open_in_folder(at, wide, DELETE, windows::share_all, FILE_OPEN,
                                                 FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
        // An existing entry is opened as itself, without following a reparse point, and deleted.
        // When nothing is there, the open fails and nothing is deleted.
        if (old.get() != INVALID_HANDLE_VALUE && !windows::delete_open_file(old.get())) {
            ec = windows::last_error();
            return;
        }
    }
    const auto descriptor = windows::own_descriptor(rights::own_object::private_file, ec);
    if (ec) {
        return;
    }
    // FILE_CREATE fails when an entry of this name appeared in the meantime, so the file opened is
    // always one this call made with the private descriptor. Other handles may read or delete it
    // but not write to it.
    auto file = windows::open_in_folder(at, wide, file_access, FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE,
                                        FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, FILE_ATTRIBUTE_NORMAL,
                                        descriptor.get());
    if (file.get() == INVALID_HANDLE_VALUE) {
        ec = windows::last_error();
        return;
    }
    // Ownership passes to handle_, and close or the destructor ends it.
    handle_ = reinterpret_cast<std::intptr_t>(file.release());
}

bool append_file::truncate(std::uint64_t size, boost::system::error_code& ec)
{
    ec.clear();
    if (!is_open()) {
        ec = boost::system::errc::make_error_code(boost::system::errc::bad_file_descriptor);
        return false;
    }
    FILE_END_OF_FILE_INFO end{};
    // Cuts or extends the file to size. Later appends land after it, since each one writes at the
    // end.
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(native(handle_), FileEndOfFileInfo, &end, sizeof end)) {
        ec = windows::last_error();
        return false;
    }
    return true;
}

std::size_t append_file::append(const char* data, std::size_t size, boost::system::error_code& ec)
{
    ec.clear();
    if (!is_open()) {
        ec = boost::system::errc::make_error_code(boost::system::errc::bad_file_descriptor);
        return 0;
    }
    std::size_t done = 0;
    while (done < size) {
        const std::size_t left = size - done;
        // WriteFile counts in a DWORD, so at most 0x40000000 bytes go per call. For example, 3 GiB
        // left are written in three calls.
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        // At the end of the file, whatever it holds by then.
        OVERLAPPED at_end{};
        at_end.Offset = 0xffffffff;
        at_end.OffsetHigh = 0xffffffff;
        const BOOL ok = ::WriteFile(native(handle_), data + done, chunk, &written, &at_end);
        // Bytes are counted even when the call fails, so the result is what reached the file. A
        // successful write of zero bytes is reported as ERROR_WRITE_FAULT rather than looping
        // forever.
        done += written;
        if (!ok || written == 0) {
            ec = ok ? boost::system::error_code(ERROR_WRITE_FAULT, boost::system::system_category())
                    : windows::last_error();
            break;
        }
    }
    return done;
}

// Repeats _write until every byte is written, since it may write fewer than asked. Returns false
// on an error or no progress, with part of the data possibly written.
bool write_descriptor(int descriptor, const char* data, std::size_t size)
{
    while (size > 0) {
        const unsigned chunk = size > 0x40000000 ? 0x40000000u : static_cast<unsigned>(size);
        const int written = ::_write(descriptor, data, chunk);
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

void append_file::close()
{
    if (is_open()) {
        ::CloseHandle(native(handle_));
        // Resetting to closed makes a second close, such as the destructor's, do nothing.
        handle_ = closed;
    }
}

} // namespace orvi::platform
