#include "shared/platform/named_file.hpp"

#include "shared/platform/windows/file_handle.hpp"
#include "shared/platform/windows/last_error.hpp"
#include "shared/platform/windows/regular_file.hpp"

namespace orvi::platform {

namespace windows {

file_read read_regular_file(const boost::filesystem::path& path, std::string& text, boost::system::error_code& ec,
                            std::size_t limit, file_read (*check)(HANDLE, boost::system::error_code&))
{
    ec.clear();
    text.clear();
    // The entry itself, never what a link or junction names; a pipe or a
    // device opens without waiting for its other end and is refused below.
    auto file = open_entry(path, GENERIC_READ | READ_CONTROL);
    if (file.get() == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return file_read::missing;
        }
        ec = {static_cast<int>(error), boost::system::system_category()};
        return file_read::failed;
    }
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
        return file_read::refused;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file.get(), &information)) {
        ec = last_error();
        return file_read::failed;
    }
    if ((information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return file_read::refused;
    }
    if (check != nullptr) {
        const auto verdict = check(file.get(), ec);
        if (verdict != file_read::read) {
            return verdict;
        }
    }
    const unsigned long long size =
        (static_cast<unsigned long long>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    if (size > limit) {
        ec = boost::system::errc::make_error_code(boost::system::errc::file_too_large);
        return file_read::failed;
    }
    switch (read_to_end(file.get(), text, limit)) {
    case read_end::read:
        return file_read::read;
    case read_end::failed:
        ec = last_error();
        break;
    case read_end::too_large:
        ec = boost::system::errc::make_error_code(boost::system::errc::file_too_large);
        break;
    }
    text.clear();
    return file_read::failed;
}

} // namespace windows

file_read read_named_file(const boost::filesystem::path& path, std::string& text, boost::system::error_code& ec,
                          std::size_t limit)
{
    return windows::read_regular_file(path, text, ec, limit, nullptr);
}

} // namespace orvi::platform
