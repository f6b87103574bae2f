#include "shared/platform/data_folder.hpp"

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "shared/platform/windows/last_error.hpp"
#include "shared/platform/windows/privilege_scope.hpp"
#include "shared/platform/windows/regular_file.hpp"
#include "shared/platform/windows/security.hpp"
#include "shared/platform/windows/take_folder.hpp"

namespace orvi::platform {

namespace windows {

namespace {

boost::system::error_code error_of(DWORD code)
{
    return {static_cast<int>(code), boost::system::system_category()};
}

bool is_plain_folder(DWORD attributes)
{
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == FILE_ATTRIBUTE_DIRECTORY;
}

bool create_folder(const boost::filesystem::path& path, const local_memory& descriptor)
{
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor.get();
    attributes.bInheritHandle = FALSE;
    return ::CreateDirectoryW(path.wstring().c_str(), &attributes) != FALSE;
}

// The folder just made at path, held; none, with ec set, when it cannot be
// opened or is no longer a plain folder.
unique_handle hold_new_folder(const boost::filesystem::path& path, boost::system::error_code& ec)
{
    auto folder = open_entry(path, held_folder_access, held_folder_sharing);
    if (folder.get() == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return {};
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(folder.get(), &information)) {
        ec = last_error();
        return {};
    }
    if (!is_plain_folder(information.dwFileAttributes)) {
        ec = error_of(ERROR_DIRECTORY);
        return {};
    }
    return folder;
}

// "<name>.moved-aside-<UTC time>", and "-2" to "-9" after it when that is taken.
boost::filesystem::path aside_name(const boost::filesystem::path& path, int attempt)
{
    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    char stamp[48];
    std::snprintf(stamp, sizeof(stamp), ".moved-aside-%04u%02u%02uT%02u%02u%02uZ", static_cast<unsigned>(now.wYear),
                  static_cast<unsigned>(now.wMonth), static_cast<unsigned>(now.wDay),
                  static_cast<unsigned>(now.wHour), static_cast<unsigned>(now.wMinute),
                  static_cast<unsigned>(now.wSecond));
    std::string suffix = stamp;
    if (attempt > 1) {
        suffix += "-" + std::to_string(attempt);
    }
    return path.parent_path() / (path.filename().wstring() + std::wstring(suffix.begin(), suffix.end()));
}

// Renames the entry at path, itself and never what it names, beside it;
// the new path, or nothing with ec set.
boost::filesystem::path move_aside(const boost::filesystem::path& path, boost::system::error_code& ec)
{
    unique_handle entry;
    {
        // Rights that deny SYSTEM must not stop it.
        const privilege_scope restore(L"SeRestorePrivilege");
        entry = open_entry(path, DELETE | SYNCHRONIZE);
    }
    if (entry.get() == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return {};
    }
    for (int attempt = 1; attempt <= 9; ++attempt) {
        const auto aside = aside_name(path, attempt);
        if (rename_entry(entry.get(), aside, false)) {
            return aside;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
            ec = error_of(error);
            return {};
        }
    }
    ec = error_of(ERROR_ALREADY_EXISTS);
    return {};
}

} // namespace

std::optional<std::string> found_folder_fault(DWORD attributes, PSECURITY_DESCRIPTOR descriptor,
                                              const std::string& account)
{
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return std::string("it is a link or junction");
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return std::string("it is not a folder");
    }
    return rights_fault(descriptor, account);
}

std::optional<std::string> read_folder_fault(HANDLE folder, boost::system::error_code& ec)
{
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(folder, &information)) {
        ec = last_error();
        return std::string("it cannot be examined");
    }
    if (!is_plain_folder(information.dwFileAttributes)) {
        // Its rights play no part.
        return found_folder_fault(information.dwFileAttributes, nullptr, {});
    }
    return rights_fault(folder, ec);
}

taken_folder take_folder(const boost::filesystem::path& path, const folder_judge& judge,
                         boost::system::error_code& ec)
{
    ec.clear();
    taken_folder taken;
    const auto descriptor = own_descriptor(rights::own_object::folder, ec);
    if (ec) {
        return taken;
    }
    if (create_folder(path, descriptor)) {
        taken.folder = hold_new_folder(path, ec);
        taken.change = folder_change::created;
        return taken;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
        ec = last_error();
        return taken;
    }

    std::optional<std::string> fault;
    {
        auto found = open_entry(path, held_folder_access, held_folder_sharing);
        if (found.get() == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_ACCESS_DENIED) {
                fault = "its rights keep the service out";
            } else if (error == ERROR_SHARING_VIOLATION) {
                fault = "another program holds it open";
            } else {
                ec = error_of(error);
                return taken;
            }
        } else {
            fault = judge(found.get(), ec);
            if (!fault) {
                if (!ec) {
                    taken.folder = std::move(found);
                }
                return taken;
            }
            // A folder whose rights cannot be read is not taken as it is.
            ec.clear();
        }
        // Closed here: it shares no delete.
    }

    const auto aside = move_aside(path, ec);
    if (ec) {
        taken.note = *fault + "; it cannot be moved aside";
        return taken;
    }
    taken.note = *fault + "; moved aside to '" + aside.filename().string() + "'";
    if (!create_folder(path, descriptor)) {
        ec = last_error();
        taken.note += ", and no new one can be made";
        return taken;
    }
    taken.folder = hold_new_folder(path, ec);
    taken.change = folder_change::moved_aside;
    return taken;
}

} // namespace windows

namespace {

// Every folder secure_folder holds, by path.
struct held_folders {
    std::mutex mutex;
    std::map<std::wstring, windows::unique_handle> folders;
};

held_folders& held()
{
    // Never destroyed: the process's end closes the handles, after every
    // object destroyed at exit has written its last.
    static auto* folders = new held_folders;
    return *folders;
}

} // namespace

folder_change secure_folder(const boost::filesystem::path& path, boost::system::error_code& ec, std::string* note)
{
    ec.clear();
    auto& holder = held();
    const std::lock_guard<std::mutex> lock(holder.mutex);
    auto key = path.wstring();
    // Held, so the same folder as when it was taken.
    if (holder.folders.count(key) != 0) {
        return folder_change::none;
    }
    auto taken = windows::take_folder(path, windows::read_folder_fault, ec);
    if (note != nullptr) {
        *note = std::move(taken.note);
    }
    if (ec) {
        return folder_change::none;
    }
    holder.folders.emplace(std::move(key), std::move(taken.folder));
    return taken.change;
}

void release_service_folders()
{
    auto& holder = held();
    const std::lock_guard<std::mutex> lock(holder.mutex);
    holder.folders.clear();
}

file_read read_service_file(const boost::filesystem::path& path, std::string& text, boost::system::error_code& ec,
                            std::size_t limit)
{
    return windows::read_regular_file(path, text, ec, limit, [](HANDLE file, boost::system::error_code& error) {
        if (windows::rights_fault(file, error)) {
            return error ? file_read::failed : file_read::refused;
        }
        return file_read::read;
    });
}

std::optional<std::string> folder_chain_fault(const boost::filesystem::path&)
{
    return std::nullopt;
}

} // namespace orvi::platform
