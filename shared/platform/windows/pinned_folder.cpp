#include "shared/platform/pinned_folder.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "shared/platform/windows/file_handle.hpp"
#include "shared/platform/windows/relative_file.hpp"

namespace orvi::platform {

// Every folder from the trusted one down, each opened through the one above
// it and held open to list or traverse it without sharing the right to
// delete: such an open takes part in sharing checks, so none of them can be
// renamed, removed or replaced by a link while the folder is pinned. Its
// entries are reached through the last handle alone, never by a path.
struct pinned_folder::handle {
    std::vector<windows::unique_handle> chain;
    bool open = false;

    HANDLE folder() const { return chain.back().get(); }
};

// A self-relative security descriptor with the owner, group and access list
// of the file that was read.
struct file_rights::data {
    std::vector<unsigned char> descriptor;
};

file_rights::file_rights() = default;
file_rights::~file_rights() = default;
file_rights::file_rights(file_rights&&) noexcept = default;
file_rights& file_rights::operator=(file_rights&&) noexcept = default;

using windows::local_memory;
using windows::delete_open_file;
using windows::open_in_folder;
using windows::unique_handle;

namespace {

// The pinned folder itself also lets its owner be read.
constexpr ACCESS_MASK pinned_extra = READ_CONTROL;

// Opens in a user's folder never wait on an oplock the user holds: they fail at once.
constexpr ULONG no_oplock_wait = FILE_COMPLETE_IF_OPLOCKED;

// The entry name itself: a link, junction or other reparse point is opened, not followed.
unique_handle open_below(HANDLE folder, const boost::filesystem::path& name, ACCESS_MASK access, ULONG share,
                         ULONG options = 0)
{
    return open_in_folder(folder, name.wstring(), access, share, FILE_OPEN,
                          options | FILE_OPEN_REPARSE_POINT | no_oplock_wait);
}

bool information(HANDLE h, BY_HANDLE_FILE_INFORMATION& info)
{
    return h != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(h, &info);
}

bool is_reparse_point(const BY_HANDLE_FILE_INFORMATION& info)
{
    return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool is_folder(const BY_HANDLE_FILE_INFORMATION& info)
{
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool is_missing(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Lines read in text mode: CR LF becomes LF.
std::string from_text_mode(const std::string& bytes)
{
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) {
            text += bytes[i];
        }
    }
    return text;
}

// Lines written in text mode: LF becomes CR LF.
std::string to_text_mode(const std::string& text)
{
    std::string bytes;
    bytes.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n') {
            bytes += '\r';
        }
        bytes += c;
    }
    return bytes;
}

// Giving a file to another account takes the restore privilege, which an
// administrator holds but has not enabled.
void enable_restore_privilege()
{
    static const bool enabled = [] {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
            return false;
        }
        TOKEN_PRIVILEGES privileges{};
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        const bool done = ::LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &privileges.Privileges[0].Luid) &&
                          ::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
                          ::GetLastError() == ERROR_SUCCESS;
        ::CloseHandle(token);
        return done;
    }();
    (void)enabled;
}

// What went wrong in step (none: the call itself), with the system's text for code.
bool failed(std::string& error, const char* step, DWORD code = ::GetLastError())
{
    const auto text = boost::system::error_code(static_cast<int>(code), boost::system::system_category()).message();
    error = step ? std::string(step) + ": " + text : text;
    return false;
}

// Owner, group and access list of the descriptor, given to file; the list
// stays protected from inheritance when it was.
bool apply_rights(PSECURITY_DESCRIPTOR descriptor, HANDLE file, SECURITY_INFORMATION what, std::string& error)
{
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL access = nullptr;
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    if (!::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) ||
        !::GetSecurityDescriptorGroup(descriptor, &group, &defaulted) ||
        !::GetSecurityDescriptorDacl(descriptor, &present, &access, &defaulted)) {
        return failed(error, "reading the rights");
    }
    if (!present || access == nullptr) {
        // No list, or one that lets everyone in: the folder's inherited list instead.
        what &= ~DACL_SECURITY_INFORMATION;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if ((what & DACL_SECURITY_INFORMATION) && ::GetSecurityDescriptorControl(descriptor, &control, &revision)) {
        what |= (control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                              : UNPROTECTED_DACL_SECURITY_INFORMATION;
    }
    enable_restore_privilege();
    const DWORD result = ::SetSecurityInfo(file, SE_FILE_OBJECT, what, owner, group, access, nullptr);
    return result == ERROR_SUCCESS || failed(error, "giving the owner", result);
}

} // namespace

pinned_folder::pinned_folder(const boost::filesystem::path& trusted, const boost::filesystem::path& below)
    : path_(trusted / below), folder_(std::make_unique<handle>())
{
    std::vector<boost::filesystem::path> parts;
    for (const auto& part : below) {
        if (part == "." || part.empty()) {
            continue;
        }
        if (part == ".." || part.has_root_name() || part.has_root_directory()) {
            return;
        }
        parts.push_back(part);
    }
    // The trusted folder is the system's: a reparse point there is the administrator's.
    unique_handle top(::CreateFileW(trusted.wstring().c_str(),
                                    windows::held_folder_access | (parts.empty() ? pinned_extra : 0),
                                    windows::held_folder_sharing, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                    nullptr));
    if (top.get() == INVALID_HANDLE_VALUE) {
        return;
    }
    folder_->chain.push_back(std::move(top));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto entry = windows::hold_folder_in(folder_->folder(), parts[i].wstring(),
                                             i + 1 == parts.size() ? pinned_extra : 0, no_oplock_wait);
        if (entry.get() == INVALID_HANDLE_VALUE) {
            return;
        }
        folder_->chain.push_back(std::move(entry));
    }
    folder_->open = true;
}

pinned_folder::~pinned_folder() = default;
pinned_folder::pinned_folder(pinned_folder&&) noexcept = default;
pinned_folder& pinned_folder::operator=(pinned_folder&&) noexcept = default;

bool pinned_folder::is_open() const
{
    return folder_ && folder_->open;
}

std::vector<boost::filesystem::path> pinned_folder::names() const
{
    std::vector<boost::filesystem::path> found;
    if (!is_open()) {
        return found;
    }
    for (auto& name : windows::entry_names(folder_->folder())) {
        found.emplace_back(std::move(name));
    }
    return found;
}

entry_kind pinned_folder::kind(const boost::filesystem::path& name) const
{
    if (!is_open()) {
        return entry_kind::other;
    }
    const auto entry = open_below(folder_->folder(), name, FILE_READ_ATTRIBUTES, windows::share_all);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!information(entry.get(), info)) {
        return entry.get() == INVALID_HANDLE_VALUE && is_missing(::GetLastError()) ? entry_kind::missing
                                                                                     : entry_kind::other;
    }
    if (is_reparse_point(info)) {
        return entry_kind::link;
    }
    if (is_folder(info)) {
        return entry_kind::folder;
    }
    return ::GetFileType(entry.get()) == FILE_TYPE_DISK && info.nNumberOfLinks == 1 ? entry_kind::file
                                                                                     : entry_kind::other;
}

text_read pinned_folder::read_text(const boost::filesystem::path& name, std::size_t limit, std::string& text,
                                   file_rights* rights) const
{
    if (!is_open()) {
        return text_read::unreadable;
    }
    const auto file = open_below(folder_->folder(), name, GENERIC_READ, FILE_SHARE_READ);
    if (file.get() == INVALID_HANDLE_VALUE) {
        return is_missing(::GetLastError()) ? text_read::missing : text_read::unreadable;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!information(file.get(), info)) {
        return text_read::unreadable;
    }
    if (is_reparse_point(info) || is_folder(info) || info.nNumberOfLinks != 1 ||
        ::GetFileType(file.get()) != FILE_TYPE_DISK) {
        return text_read::not_regular;
    }
    const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > limit) {
        return text_read::too_large;
    }
    std::string bytes;
    switch (windows::read_to_end(file.get(), bytes, limit)) {
    case windows::read_end::read:
        break;
    case windows::read_end::too_large:
        return text_read::too_large;
    case windows::read_end::failed:
        return text_read::unreadable;
    }
    if (rights) {
        // Owner, group and access list of this open file, kept as a copy.
        PSECURITY_DESCRIPTOR file_descriptor = nullptr;
        PSECURITY_DESCRIPTOR folder_descriptor = nullptr;
        PSID owner = nullptr;
        PSID folder_owner = nullptr;
        const bool read = ::GetSecurityInfo(file.get(), SE_FILE_OBJECT,
                                            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                                DACL_SECURITY_INFORMATION,
                                            &owner, nullptr, nullptr, nullptr, &file_descriptor) == ERROR_SUCCESS &&
                          ::GetSecurityInfo(folder_->folder(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                            &folder_owner, nullptr, nullptr, nullptr,
                                            &folder_descriptor) == ERROR_SUCCESS;
        const local_memory file_keeper(file_descriptor);
        const local_memory folder_keeper(folder_descriptor);
        if (!read) {
            return text_read::unreadable;
        }
        const auto* begin = static_cast<const unsigned char*>(file_descriptor);
        rights->data_ = std::make_unique<file_rights::data>();
        rights->data_->descriptor.assign(begin, begin + ::GetSecurityDescriptorLength(file_descriptor));
        rights->folder_owner_ = owner && folder_owner && ::EqualSid(owner, folder_owner);
    }
    text = from_text_mode(bytes);
    return text_read::read;
}

bool pinned_folder::replace_text(const boost::filesystem::path& name, const std::string& text,
                                 const file_rights& rights, std::string& error) const
{
    if (!is_open()) {
        error = "folder not open";
        return false;
    }
    // The rights of the file that was read, never those of whatever is at its
    // name now; a new file gets the folder owner and the folder's inherited list.
    local_memory folder_keeper;
    PSECURITY_DESCRIPTOR like = nullptr;
    SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    if (rights.known()) {
        like = const_cast<unsigned char*>(rights.data_->descriptor.data());
    } else {
        const DWORD result = ::GetSecurityInfo(folder_->folder(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                               nullptr, nullptr, nullptr, nullptr, &like);
        folder_keeper.reset(like);
        if (result != ERROR_SUCCESS) {
            return failed(error, "reading the folder", result);
        }
        what = OWNER_SECURITY_INFORMATION;
    }

    const auto temporary = boost::filesystem::unique_path(name.wstring() + L".%%%%%%%%%%%%%%%%.tmp");
    const auto file = open_in_folder(folder_->folder(), temporary.wstring(),
                                     GENERIC_WRITE | WRITE_DAC | WRITE_OWNER | DELETE, 0, FILE_CREATE,
                                     FILE_NON_DIRECTORY_FILE | no_oplock_wait);
    if (file.get() == INVALID_HANDLE_VALUE) {
        return failed(error, "creating a temporary file");
    }
    const std::string bytes = to_text_mode(text);
    // The new entry takes the place of whatever is at name in the held folder.
    bool done = ((windows::write_all(file.get(), bytes.data(), bytes.size()) && ::FlushFileBuffers(file.get())) ||
                 failed(error, "writing")) &&
                apply_rights(like, file.get(), what, error) &&
                (windows::rename_in_folder(file.get(), folder_->folder(), name.wstring(), true) ||
                 failed(error, "renaming"));
    if (!done) {
        delete_open_file(file.get());
    }
    return done;
}

std::size_t pinned_folder::stored_size(const std::string& text)
{
    return text.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

bool pinned_folder::remove(const boost::filesystem::path& name, std::string& error) const
{
    if (!is_open()) {
        error = "folder not open";
        return false;
    }
    // A reparse point is removed itself.
    const auto entry = open_below(folder_->folder(), name, DELETE, windows::share_all, FILE_NON_DIRECTORY_FILE);
    if (entry.get() == INVALID_HANDLE_VALUE) {
        return is_missing(::GetLastError()) || failed(error, nullptr);
    }
    return delete_open_file(entry.get()) || failed(error, nullptr);
}

} // namespace orvi::platform
