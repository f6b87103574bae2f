#include "shared/platform/named_file.hpp"

#include <vector>

#include "shared/platform/drive_path.hpp"
#include "shared/platform/windows/file_handle.hpp"
#include "shared/platform/windows/last_error.hpp"
#include "shared/platform/windows/regular_file.hpp"
#include "shared/platform/windows/relative_file.hpp"

namespace orvi::platform {

namespace {

file_read open_failure(boost::system::error_code& ec)
{
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        return file_read::missing;
    }
    if (error == windows::error_reparse_point) {
        return file_read::refused;
    }
    ec = {static_cast<int>(error), boost::system::system_category()};
    return file_read::failed;
}

} // namespace

namespace windows {

file_read read_open_file(const windows::unique_handle& file, std::string& text, boost::system::error_code& ec,
                         std::size_t limit, file_read (*check)(HANDLE, boost::system::error_code&))
{
    if (file.get() == INVALID_HANDLE_VALUE) {
        return open_failure(ec);
    }
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
        return file_read::refused;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file.get(), &information)) {
        ec = windows::last_error();
        return file_read::failed;
    }
    // A file with another name elsewhere is no one's own file.
    if ((information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        information.nNumberOfLinks != 1) {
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
    switch (windows::read_to_end(file.get(), text, limit)) {
    case windows::read_end::read:
        return file_read::read;
    case windows::read_end::failed:
        ec = windows::last_error();
        break;
    case windows::read_end::too_large:
        ec = boost::system::errc::make_error_code(boost::system::errc::file_too_large);
        break;
    }
    text.clear();
    return file_read::failed;
}

} // namespace windows

namespace {

// The entry itself, never what a link or junction names; a pipe or a device
// opens without waiting for its other end and is refused once open.
windows::unique_handle open_file(const boost::filesystem::path& path)
{
    return windows::open_entry(path, GENERIC_READ | READ_CONTROL);
}

} // namespace

namespace windows {

file_read hold_folders_above(const boost::filesystem::path& full, std::vector<unique_handle>& held,
                             boost::system::error_code& ec, ACCESS_MASK extra)
{
    ec.clear();
    held.clear();
    auto root = hold_folder(full.root_path(), extra);
    if (root.get() == INVALID_HANDLE_VALUE) {
        return open_failure(ec);
    }
    held.push_back(std::move(root));
    for (const auto& name : full.parent_path().relative_path()) {
        auto folder = hold_folder_in(held.back().get(), name.wstring(), extra, FILE_COMPLETE_IF_OPLOCKED);
        if (folder.get() == INVALID_HANDLE_VALUE) {
            return open_failure(ec);
        }
        held.push_back(std::move(folder));
    }
    return file_read::read;
}

file_read read_regular_file(const boost::filesystem::path& path, std::string& text, boost::system::error_code& ec,
                            std::size_t limit, file_read (*check)(HANDLE, boost::system::error_code&))
{
    ec.clear();
    text.clear();
    return read_open_file(open_file(path), text, ec, limit, check);
}

file_read read_judged_file(const boost::filesystem::path& path, std::string& text, boost::system::error_code& ec,
                           std::size_t limit, const handle_judge& folder_judge, const handle_judge& file_judge,
                           std::string& fault)
{
    ec.clear();
    text.clear();
    fault.clear();
    // Judged before anything is opened: the first open of a network path
    // would already reach the server, with the service's credentials.
    const auto shape = drive_path_shape(path.wstring());
    if (shape != drive_path::local) {
        ec = make_error_code(shape);
        fault = "not a full path on a local drive";
        return file_read::failed;
    }
    const std::wstring root = path.wstring().substr(0, 2) + L"\\";
    const UINT type = ::GetDriveTypeW(root.c_str());
    if (type != DRIVE_FIXED && type != DRIVE_REMOVABLE) {
        ec = make_error_code(drive_path::not_local);
        fault = "not on a local drive";
        return file_read::failed;
    }
    // Windows takes "." and ".." by the name alone, before any folder is
    // opened: so are they here.
    const auto full = path.lexically_normal();
    std::vector<unique_handle> held;
    const auto folders = hold_folders_above(full, held, ec, folder_judge ? READ_CONTROL : 0);
    if (folders != file_read::read) {
        fault = folders == file_read::missing   ? "a folder on the way is not there"
                : folders == file_read::refused ? "a folder on the way is a link or junction"
                                                : "a folder on the way cannot be opened: " + ec.message();
        return folders;
    }
    if (folder_judge) {
        // held[0] is the root, held[i] the root with the first i names below it.
        const auto below = full.parent_path().relative_path();
        auto reached = full.root_path();
        auto name = below.begin();
        for (const auto& folder : held) {
            if (const auto why = folder_judge(folder.get(), ec)) {
                fault = "'" + reached.string() + "': " + *why;
                return ec ? file_read::failed : file_read::refused;
            }
            if (name != below.end()) {
                reached /= *name++;
            }
        }
    }
    // The entry itself, through the folder held above it (a name such as NUL
    // is a name there, not a device); an oplock another program holds on the
    // file does not make the open wait.
    const auto file = open_in_folder(held.back().get(), full.filename().wstring(), GENERIC_READ, share_all,
                                     FILE_OPEN, FILE_OPEN_REPARSE_POINT | FILE_COMPLETE_IF_OPLOCKED);
    if (file.get() != INVALID_HANDLE_VALUE && file_judge) {
        if (const auto why = file_judge(file.get(), ec)) {
            fault = *why;
            return ec ? file_read::failed : file_read::refused;
        }
    }
    const auto read = read_open_file(file, text, ec, limit, nullptr);
    fault = read == file_read::missing   ? "it does not exist"
            : read == file_read::refused ? "it is not a regular file: a link, a junction, a pipe, a device or a folder"
            : read == file_read::failed  ? "it cannot be read: " + ec.message()
                                         : "";
    return read;
}

} // namespace windows

file_read read_named_file(const boost::filesystem::path& path, std::string& text, boost::system::error_code& ec,
                          std::size_t limit)
{
    std::string fault;
    return windows::read_judged_file(path, text, ec, limit, {}, {}, fault);
}

} // namespace orvi::platform
