#include "shared/platform/append_file.hpp"

#include <winsock2.h>
#include <windows.h>
#include <io.h>

#include "shared/platform/windows/file_handle.hpp"
#include "shared/platform/windows/last_error.hpp"
#include "shared/platform/windows/security.hpp"

namespace orvi::platform {

namespace {

HANDLE native(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

} // namespace

append_file::~append_file()
{
    close();
}

void append_file::open(const boost::filesystem::path& path, boost::system::error_code& ec)
{
    close();
    ec.clear();
    // The rights of a file that is overwritten are kept: it goes first.
    if (!::DeleteFileW(path.wstring().c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        ec = windows::last_error();
        return;
    }
    // SYSTEM and the Administrators only, not inherited.
    const auto descriptor = windows::own_descriptor(rights::own_object::private_file, ec);
    if (ec) {
        return;
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor.get();
    attributes.bInheritHandle = FALSE;
    // Append access only: every write goes to the end of the file at once.
    HANDLE file = ::CreateFileW(path.wstring().c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, &attributes, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        ec = windows::last_error();
    }
    if (!ec) {
        handle_ = reinterpret_cast<std::intptr_t>(file);
    }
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
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        const BOOL ok = ::WriteFile(native(handle_), data + done, chunk, &written, nullptr);
        done += written;
        if (!ok || written == 0) {
            ec = ok ? boost::system::error_code(ERROR_WRITE_FAULT, boost::system::system_category())
                    : windows::last_error();
            break;
        }
    }
    return done;
}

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
        handle_ = closed;
    }
}

} // namespace orvi::platform
