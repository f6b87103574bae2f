#include "shared/platform/data_folder.hpp"

#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "shared/platform/own_files.hpp"
#include "shared/platform/windows/last_error.hpp"
#include "shared/platform/windows/privilege_scope.hpp"
#include "shared/platform/windows/regular_file.hpp"
#include "shared/platform/windows/relative_file.hpp"
#include "shared/platform/windows/security.hpp"
#include "shared/platform/windows/take_folder.hpp"
#include "shared/platform/windows/utf8.hpp"

namespace orvi::platform {

namespace windows {

namespace {

boost::system::error_code error_of(DWORD code)
{
    return {static_cast<int>(code), boost::system::system_category()};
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
    auto folder = hold_folder(path);
    if (folder.get() == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return {};
    }
    return folder;
}

// What a folder found is judged through: reading its attributes and rights
// takes no part in sharing checks, so no handle another program holds, with
// whatever it shares, keeps it from being judged.
constexpr DWORD judged_folder_access = READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// A folder of the service's own that another program holds so that it
// cannot be held is tried this often, this far apart, before it is refused.
constexpr int hold_tries = 5;
constexpr DWORD hold_pause_ms = 250;

// Whether a and b are open on the same file or folder; false, with ec set,
// when that cannot be read.
bool same_entry(HANDLE a, HANDLE b, boost::system::error_code& ec)
{
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    if (!::GetFileInformationByHandle(a, &first) || !::GetFileInformationByHandle(b, &second)) {
        ec = last_error();
        return false;
    }
    return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

// The folder found at path, judged the service's own through the handle
// judged, held. None, with ec and note set, when it cannot be: another
// program holds it so (a handle without delete, which cannot rename it, or
// an administrator's), or it is not the folder judged any more. Nothing in
// it is touched either way.
unique_handle hold_found_folder(const boost::filesystem::path& path, HANDLE judged, std::string& note,
                                boost::system::error_code& ec)
{
    for (int attempt = 1;; ++attempt) {
        auto folder = hold_folder(path);
        if (folder.get() != INVALID_HANDLE_VALUE) {
            if (same_entry(folder.get(), judged, ec)) {
                return folder;
            }
            if (!ec) {
                ec = error_of(ERROR_FILE_INVALID);
            }
            note = "it was replaced while it was taken: not used";
            return {};
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_SHARING_VIOLATION || attempt == hold_tries) {
            ec = error_of(error);
            if (error == ERROR_SHARING_VIOLATION) {
                note = "it is held open by another program, so it cannot be held: not used";
            }
            return {};
        }
        ::Sleep(hold_pause_ms);
    }
}

// "<name>.moved-aside-<UTC time>-<16 random hexadecimal digits>": a name no
// one can guess and take first.
std::wstring aside_name(const boost::filesystem::path& path)
{
    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    char stamp[48];
    std::snprintf(stamp, sizeof(stamp), ".moved-aside-%04u%02u%02uT%02u%02u%02uZ-",
                  static_cast<unsigned>(now.wYear), static_cast<unsigned>(now.wMonth),
                  static_cast<unsigned>(now.wDay), static_cast<unsigned>(now.wHour),
                  static_cast<unsigned>(now.wMinute), static_cast<unsigned>(now.wSecond));
    // The system's cryptographic random source.
    const std::string text = stamp;
    return path.filename().wstring() + std::wstring(text.begin(), text.end()) +
           boost::filesystem::unique_path(L"%%%%%%%%%%%%%%%%").wstring();
}

// Renames the folder open as entry (with DELETE), itself and never what it
// names, beside it in the folder open as parent; the new path, or nothing
// with ec set.
boost::filesystem::path move_aside(const boost::filesystem::path& path, HANDLE entry, HANDLE parent,
                                   boost::system::error_code& ec)
{
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const auto aside = aside_name(path);
        if (rename_in_folder(entry, parent, aside, false)) {
            return path.parent_path() / aside;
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

// What a carry-over moved, and what it left in the folder set aside.
struct carried {
    std::size_t moved = 0;
    std::size_t left = 0;
};

// Moves from the folder open as from (listed, with DELETE) into the one
// open as into what the service writes there (layout): each file by its
// exact name, when it is a plain file with one name that own_file finds no
// fault with, through the handle that was judged; each of its folders is
// made anew in into with the service's rights, and what is the service's in
// the old one moved into it. Everything else stays where it is; a folder
// left empty is removed.
void carry(HANDLE from, HANDLE into, const own_files::layout& layout, const file_judge& own_file,
           const local_memory& folder_rights, carried& count)
{
    for (const auto& name : entry_names(from)) {
        const auto narrow = detail::narrow(name);
        if (layout.writes(narrow)) {
            // A file another program holds under an oplock is not waited for.
            const auto file = open_in_folder(from, name, DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES, share_all,
                                             FILE_OPEN,
                                             FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT |
                                                 FILE_COMPLETE_IF_OPLOCKED);
            BY_HANDLE_FILE_INFORMATION information{};
            boost::system::error_code ec;
            const bool plain = file.get() != INVALID_HANDLE_VALUE &&
                               ::GetFileInformationByHandle(file.get(), &information) &&
                               (information.dwFileAttributes &
                                (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
                               information.nNumberOfLinks == 1;
            if (plain && !own_file(file.get(), name, ec) && !ec && rename_in_folder(file.get(), into, name, false)) {
                ++count.moved;
            } else {
                ++count.left;
            }
            continue;
        }
        if (std::find(layout.folders.begin(), layout.folders.end(), narrow) == layout.folders.end()) {
            ++count.left;
            continue;
        }
        // A plain folder only, held while its files are carried.
        const auto old = hold_folder_in(from, name, DELETE, FILE_COMPLETE_IF_OPLOCKED);
        const auto made = old.get() == INVALID_HANDLE_VALUE
                              ? unique_handle(INVALID_HANDLE_VALUE)
                              : open_in_folder(into, name, held_folder_access, held_folder_sharing, FILE_CREATE,
                                               FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, FILE_ATTRIBUTE_NORMAL,
                                               folder_rights.get());
        if (made.get() == INVALID_HANDLE_VALUE) {
            ++count.left;
            continue;
        }
        carried inside;
        carry(old.get(), made.get(), own_files::layout_of(narrow), own_file, folder_rights, inside);
        count.moved += inside.moved;
        count.left += inside.left;
        if (inside.left == 0) {
            delete_open_file(old.get());
        }
    }
}

std::string counted(std::size_t count, const char* noun)
{
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

} // namespace

bool read_earlier_folder(HANDLE folder)
{
    BY_HANDLE_FILE_INFORMATION information{};
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::GetFileInformationByHandle(folder, &information) || !is_plain_folder(information.dwFileAttributes) ||
        ::GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                          nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    const local_memory keeper(descriptor);
    return earlier_own_folder(descriptor, own_account());
}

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

std::optional<std::string> read_file_fault(HANDLE file, const std::wstring&, boost::system::error_code& ec)
{
    return rights_fault(file, ec);
}

taken_folder take_folder(const boost::filesystem::path& path, const folder_judge& judge,
                         boost::system::error_code& ec, const earlier_judge& earlier, const file_judge& own_file,
                         HANDLE parent)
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
    bool carried_over = false;
    // The folder is moved, and what it holds carried, through the handle it
    // was judged by, never found again by its path.
    unique_handle entry;
    const auto found = open_entry(path, judged_folder_access);
    if (found.get() == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_ACCESS_DENIED) {
            ec = error_of(error);
            return taken;
        }
        fault = "its rights keep the service out";
        // Nothing to judge it by but its path: the entry itself, with rights
        // that deny SYSTEM set aside.
        const privilege_scope restore(L"SeRestorePrivilege");
        entry = open_entry(path, DELETE | SYNCHRONIZE);
    } else {
        fault = judge(found.get(), ec);
        if (!fault) {
            if (!ec) {
                // The service's own: held as it is, or refused; never moved.
                taken.folder = hold_found_folder(path, found.get(), taken.note, ec);
            }
            return taken;
        }
        // A folder whose rights cannot be read is not taken as it is.
        ec.clear();
        carried_over = earlier && earlier(found.get());
        const privilege_scope restore(L"SeRestorePrivilege");
        entry = unique_handle(::ReOpenFile(found.get(), DELETE | SYNCHRONIZE | (carried_over ? held_folder_access : 0),
                                           share_all, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
    }
    if (entry.get() == INVALID_HANDLE_VALUE) {
        ec = last_error();
        taken.note = *fault + "; it cannot be moved aside";
        return taken;
    }
    // Only named as the folder to rename into: an open that takes no part in
    // sharing checks; the one above, held, when it is given.
    const auto above = parent == INVALID_HANDLE_VALUE
                           ? open_entry(path.parent_path(), FILE_READ_ATTRIBUTES | SYNCHRONIZE)
                           : unique_handle(INVALID_HANDLE_VALUE);
    const HANDLE into_parent = parent == INVALID_HANDLE_VALUE ? above.get() : parent;
    if (into_parent == INVALID_HANDLE_VALUE) {
        ec = last_error();
        taken.note = *fault + "; it cannot be moved aside";
        return taken;
    }
    const auto aside = move_aside(path, entry.get(), into_parent, ec);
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
    if (!ec && carried_over) {
        // Made by an earlier version, yet users could put files and folders
        // in it: only what the service writes there, and judges its own, is
        // carried.
        carried count;
        carry(entry.get(), taken.folder.get(), own_files::layout_of(path.filename().string()), own_file, descriptor,
              count);
        if (count.left == 0) {
            delete_open_file(entry.get());
        }
        taken.note += ", an earlier version's: " + counted(count.moved, "file") +
                      " of the service's own moved into the new one" +
                      (count.left == 0 ? std::string()
                                       : ", " + counted(count.left, "other entry") + " left where it is");
    }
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
    // The folder above, when it is one of the chain held.
    const auto above = holder.folders.find(path.parent_path().wstring());
    auto taken = windows::take_folder(path, windows::read_folder_fault, ec, windows::read_earlier_folder,
                                      windows::read_file_fault,
                                      above == holder.folders.end() ? INVALID_HANDLE_VALUE : above->second.get());
    if (note != nullptr) {
        *note = std::move(taken.note);
    }
    if (ec) {
        return folder_change::none;
    }
    holder.folders.emplace(std::move(key), std::move(taken.folder));
    return taken.change;
}

namespace windows {

unique_handle reopen_held_folder(const boost::filesystem::path& path, DWORD access)
{
    auto& holder = held();
    const std::lock_guard<std::mutex> lock(holder.mutex);
    const auto found = holder.folders.find(path.wstring());
    if (found == holder.folders.end()) {
        ::SetLastError(ERROR_NOT_READY);
        return unique_handle(INVALID_HANDLE_VALUE);
    }
    return unique_handle(
        ::ReOpenFile(found->second.get(), access, held_folder_sharing, FILE_FLAG_BACKUP_SEMANTICS));
}

} // namespace windows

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
