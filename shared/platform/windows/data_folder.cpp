#include "shared/platform/data_folder.hpp"

#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "shared/platform/windows/file_handle.hpp"
#include "shared/platform/windows/last_error.hpp"
#include "shared/platform/windows/regular_file.hpp"

namespace orvi::platform {

using windows::local_memory;
using windows::open_entry;
using windows::unique_handle;

namespace {

// Owner Administrators; protected DACL: SYSTEM and Administrators full
// control, Users read and execute, each inherited by folders and files below.
const wchar_t* const folder_descriptor = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";
// Created without an owner of its own: the creator's default owner is kept.
const wchar_t* const new_folder_descriptor = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";

// What Users and everyone else may hold at most.
constexpr ACCESS_MASK read_only = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE | GENERIC_READ | GENERIC_EXECUTE;

boost::system::error_code error_of(DWORD code)
{
    return {static_cast<int>(code), boost::system::system_category()};
}

local_memory descriptor_of(const wchar_t* text, boost::system::error_code& ec)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &descriptor, nullptr)) {
        ec = windows::last_error();
    }
    return local_memory(descriptor);
}

// The account the process runs as.
bool is_own_account(PSID sid)
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    unique_handle closer(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) {
        return false;
    }
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
    if (!::GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) {
        return false;
    }
    return ::EqualSid(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, sid) != FALSE;
}

bool is_trusted(PSID sid)
{
    return sid != nullptr && ::IsValidSid(sid) &&
           (::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
            is_own_account(sid));
}

bool is_plain(HANDLE handle, bool folder, boost::system::error_code& ec)
{
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle, &information)) {
        ec = windows::last_error();
        return false;
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return false;
    }
    return ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == folder;
}

// The folder at path itself with access; none, with ec set, when it cannot be
// opened or is not a plain folder (a file, a link or a junction).
unique_handle open_plain_folder(const boost::filesystem::path& path, DWORD access, boost::system::error_code& ec)
{
    auto folder = open_entry(path, access);
    if (folder.get() == INVALID_HANDLE_VALUE) {
        ec = windows::last_error();
        return {};
    }
    if (!is_plain(folder.get(), true, ec)) {
        if (!ec) {
            ec = error_of(ERROR_DIRECTORY);
        }
        return {};
    }
    return folder;
}

// True when the owner or an entry of the DACL, inheritable ones included,
// lets someone other than SYSTEM, Administrators and the service's account
// change the object; for a folder also when its DACL is not protected.
bool open_to_others(HANDLE handle, bool need_protected, boost::system::error_code& ec)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD result = ::GetSecurityInfo(handle, SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                           &dacl, nullptr, &descriptor);
    if (result != ERROR_SUCCESS) {
        ec = error_of(result);
        return true;
    }
    const local_memory keeper(descriptor);
    if (!is_trusted(owner) || dacl == nullptr) {
        return true;
    }
    if (need_protected) {
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        if (!::GetSecurityDescriptorControl(descriptor, &control, &revision) || (control & SE_DACL_PROTECTED) == 0) {
            return true;
        }
    }
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(dacl, i, &entry)) {
            return true;
        }
        const auto* header = static_cast<ACE_HEADER*>(entry);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
            continue;
        }
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            return true;
        }
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if (!is_trusted(sid) && (allowed->Mask & ~read_only) != 0) {
            return true;
        }
    }
    return false;
}

} // namespace

folder_change secure_folder(const boost::filesystem::path& path, boost::system::error_code& ec)
{
    ec.clear();
    {
        auto descriptor = descriptor_of(new_folder_descriptor, ec);
        if (ec) {
            return folder_change::none;
        }
        SECURITY_ATTRIBUTES attributes{};
        attributes.nLength = sizeof(attributes);
        attributes.lpSecurityDescriptor = descriptor.get();
        attributes.bInheritHandle = FALSE;
        if (::CreateDirectoryW(path.wstring().c_str(), &attributes)) {
            return folder_change::created;
        }
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            ec = windows::last_error();
            return folder_change::none;
        }
    }
    const auto folder = open_plain_folder(path, READ_CONTROL, ec);
    if (!folder) {
        return folder_change::none;
    }
    if (!open_to_others(folder.get(), true, ec)) {
        return folder_change::none;
    }
    if (ec) {
        return folder_change::none;
    }
    // The same folder again, now to change its owner and ACL.
    const auto writable = open_plain_folder(path, READ_CONTROL | WRITE_DAC | WRITE_OWNER, ec);
    if (!writable) {
        return folder_change::none;
    }
    auto descriptor = descriptor_of(folder_descriptor, ec);
    if (ec) {
        return folder_change::none;
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    if (!::GetSecurityDescriptorOwner(descriptor.get(), &owner, &defaulted) ||
        !::GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted)) {
        ec = windows::last_error();
        return folder_change::none;
    }
    const DWORD result =
        ::SetSecurityInfo(writable.get(), SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                          owner, nullptr, dacl, nullptr);
    if (result != ERROR_SUCCESS) {
        ec = error_of(result);
        return folder_change::none;
    }
    return folder_change::tightened;
}

file_read read_service_file(const boost::filesystem::path& path, std::string& text, boost::system::error_code& ec,
                            std::size_t limit)
{
    return windows::read_regular_file(path, text, ec, limit, [](HANDLE file, boost::system::error_code& error) {
        if (open_to_others(file, false, error)) {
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
