/*
 * Connects Windows security descriptors to rights checks that work on SID strings. The owner and
 * DACL of a descriptor are read into text form, and each access-allowed or access-denied entry
 * becomes a rights::entry. These are then handed to the matching rights:: function. The descriptor
 * for new objects is built from rights::own_descriptor_text as SDDL, and own_account reads the
 * process's user SID from its token. The handle overloads fetch owner and DACL with
 * GetSecurityInfo and check them against own_account, and an unreadable descriptor counts as a
 * fault.
 */
#include "shared/platform/windows/security.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <utility>
#include <vector>

#include "shared/platform/windows/last_error.hpp"
#include "shared/platform/windows/utf8.hpp"

namespace orvi::platform::windows {

namespace {

std::string sid_text(PSID sid)
{
    LPWSTR text = nullptr;
    // A null, invalid or unconvertible SID gives the empty string, which callers treat as no SID.
    if (sid == nullptr || !::IsValidSid(sid) || !::ConvertSidToStringSidW(sid, &text)) {
        return {};
    }
    // The text is allocated by ConvertSidToStringSidW, so keeper holds it while it is narrowed.
    const local_memory keeper(text);
    return detail::narrow(text);
}

// The entries of an access list as the check sees them.
std::vector<rights::entry> entries_of(PACL list)
{
    std::vector<rights::entry> entries;
    for (DWORD i = 0; i < list->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(list, i, &ace)) {
            // An entry that cannot be read still takes its place, keeping the count and order of
            // the list.
            entries.push_back({});
            continue;
        }
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        rights::entry entry;
        entry.flags = header->AceFlags;
        // Any other entry type keeps only its flags; its type, mask and SID stay default.
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
            // Both kinds share this layout.
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
            entry.type = header->AceType == ACCESS_ALLOWED_ACE_TYPE ? rights::entry::kind::allowed
                                                                    : rights::entry::kind::denied;
            entry.mask = allowed->Mask;
            // SidStart is the first DWORD of the SID, which continues from there inside the entry.
            entry.sid = sid_text(const_cast<DWORD*>(&allowed->SidStart));
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace

local_memory own_descriptor(rights::own_object object, boost::system::error_code& ec)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            detail::widen(rights::own_descriptor_text(object)).c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        ec = last_error();
    }
    return local_memory(descriptor);
}

std::string own_account()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    const unique_handle closer(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) {
        return {};
    }
    // TOKEN_USER's SID points into this same buffer, so the buffer must stay alive until sid_text
    // has read it.
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
    if (!::GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) {
        return {};
    }
    return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid);
}

namespace {

// The owner and access list of a descriptor, as the check sees them: no
// list, or a null one, lets everyone in.
struct read_descriptor {
    // Unset when the descriptor has no owner or the owner cannot be turned into text.
    std::optional<std::string> owner;
    std::optional<std::vector<rights::entry>> entries;

    explicit read_descriptor(PSECURITY_DESCRIPTOR descriptor)
    {
        PSID sid = nullptr;
        BOOL defaulted = FALSE;
        if (::GetSecurityDescriptorOwner(descriptor, &sid, &defaulted)) {
            if (auto text = sid_text(sid); !text.empty()) {
                owner = std::move(text);
            }
        }
        BOOL present = FALSE;
        PACL list = nullptr;
        // A missing DACL and a null one both leave entries unset; a present but empty DACL gives
        // an empty vector instead.
        if (::GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted) && present && list != nullptr) {
            entries = entries_of(list);
        }
    }
};

} // namespace

std::optional<std::string> rights_fault(PSECURITY_DESCRIPTOR descriptor, const std::string& account)
{
    const read_descriptor read(descriptor);
    return rights::rights_fault(read.owner, read.entries, account);
}

bool earlier_own_folder(PSECURITY_DESCRIPTOR descriptor, const std::string& account)
{
    const read_descriptor read(descriptor);
    // Without a DACL no folder counts as an earlier own folder, whatever its owner.
    return read.entries && rights::earlier_own_folder(read.owner, *read.entries, account);
}

std::optional<std::string> administered_fault(PSECURITY_DESCRIPTOR descriptor, const std::string& account,
                                              rights::administered_object object)
{
    const read_descriptor read(descriptor);
    return rights::administered_fault(read.owner, read.entries, account, object);
}

namespace {

// The owner and access list of the file or folder open as handle; none, with
// ec set, when they cannot be read.
local_memory descriptor_of(HANDLE handle, boost::system::error_code& ec)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD result =
        ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                          nullptr, nullptr, nullptr, &descriptor);
    if (result != ERROR_SUCCESS) {
        // GetSecurityInfo returns its error code instead of setting the last error, so the result
        // goes into ec directly.
        ec = {static_cast<int>(result), boost::system::system_category()};
        return local_memory(nullptr);
    }
    return local_memory(descriptor);
}

} // namespace

std::optional<std::string> rights_fault(HANDLE handle, boost::system::error_code& ec)
{
    const auto descriptor = descriptor_of(handle, ec);
    if (!descriptor) {
        // Returning a reason rather than nothing makes an unreadable descriptor a refusal.
        return "its rights cannot be read";
    }
    // The account is read anew on each call and is empty if the token cannot be read.
    return rights_fault(descriptor.get(), own_account());
}

std::optional<std::string> administered_fault(HANDLE handle, rights::administered_object object,
                                              boost::system::error_code& ec)
{
    const auto descriptor = descriptor_of(handle, ec);
    if (!descriptor) {
        return "its rights cannot be read";
    }
    return administered_fault(descriptor.get(), own_account(), object);
}

} // namespace orvi::platform::windows
