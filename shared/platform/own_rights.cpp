#include "shared/platform/own_rights.hpp"

#include <cstdio>

namespace orvi::platform::rights {

namespace {

// Reading, listing, running, and the standard rights that come with them:
// more than this changes the object.
constexpr std::uint32_t read_and_execute = file_generic_read | file_generic_execute | generic_read | generic_execute;

// What someone else may hold: an open for these alone takes no part in
// sharing checks, so it keeps no one else from opening the object.
constexpr std::uint32_t look_only = file_read_attributes | file_read_ea | read_control | synchronize;

bool is_trusted_sid(const std::string& sid, const std::string& account)
{
    return sid == local_system || sid == administrators || (!account.empty() && sid == account);
}

// What someone else may do to a folder on the way to a named file, beyond
// reading it: add files and folders, and write its attributes and extended
// attributes (FILE_ADD_FILE, FILE_ADD_SUBDIRECTORY, FILE_WRITE_EA,
// FILE_WRITE_ATTRIBUTES), as Users may in the drive's root and ProgramData.
constexpr std::uint32_t add_entries = 0x2 | 0x4 | 0x10 | 0x100;

// Why no check of entries can pass an object: it has no owner, an owner
// that is not trusted, or no access list. Nothing otherwise.
std::optional<std::string> owner_fault(const std::optional<std::string>& owner,
                                       const std::optional<std::vector<entry>>& entries, bool trusted)
{
    if (!owner) {
        return std::string("it has no owner");
    }
    if (!trusted) {
        return "it is owned by " + *owner;
    }
    if (!entries) {
        return std::string("it has no access list: everyone may change it");
    }
    return std::nullopt;
}

std::vector<entry> folder_entries(bool users_read)
{
    constexpr std::uint8_t flags = object_inherit | container_inherit;
    std::vector<entry> entries = {
        {entry::kind::allowed, flags, file_all_access, local_system},
        {entry::kind::allowed, flags, file_all_access, administrators},
    };
    if (users_read) {
        entries.push_back({entry::kind::allowed, flags, file_generic_read | file_generic_execute, users});
    }
    return entries;
}

bool same_entries(const std::vector<entry>& a, const std::vector<entry>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].type != b[i].type || a[i].flags != b[i].flags || a[i].mask != b[i].mask || a[i].sid != b[i].sid) {
            return false;
        }
    }
    return true;
}

std::string hex_mask(std::uint32_t mask)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", static_cast<unsigned>(mask));
    return text;
}

} // namespace

std::vector<entry> own_entries(own_object object)
{
    if (object == own_object::folder) {
        return folder_entries(false);
    }
    std::vector<entry> entries = {
        {entry::kind::allowed, 0, file_all_access, local_system},
        {entry::kind::allowed, 0, file_all_access, administrators},
    };
    if (object == own_object::public_file) {
        entries.push_back({entry::kind::allowed, 0, file_generic_read, users});
    }
    return entries;
}

bool earlier_own_folder(const std::optional<std::string>& owner, const std::vector<entry>& entries,
                        const std::string& account)
{
    return owner && is_trusted_sid(*owner, account) && same_entries(entries, folder_entries(true));
}

std::string own_descriptor_text(own_object object)
{
    std::string text = "D:P";
    for (const auto& e : own_entries(object)) {
        text += "(A;";
        if ((e.flags & object_inherit) != 0) {
            text += "OI";
        }
        if ((e.flags & container_inherit) != 0) {
            text += "CI";
        }
        text += ";" + hex_mask(e.mask) + ";;;" + e.sid + ")";
    }
    return text;
}

std::optional<std::string> rights_fault(const std::optional<std::string>& owner,
                                        const std::optional<std::vector<entry>>& entries,
                                        const std::string& account)
{
    if (auto fault = owner_fault(owner, entries, owner && is_trusted_sid(*owner, account))) {
        return fault;
    }
    for (const auto& e : *entries) {
        switch (e.type) {
        case entry::kind::other:
            return "it has an access entry of another kind";
        case entry::kind::denied:
            return "an entry denies " + e.sid + " access " + hex_mask(e.mask);
        case entry::kind::allowed:
            if (!is_trusted_sid(e.sid, account) && (e.mask & ~look_only) != 0) {
                return e.sid + ((e.mask & ~read_and_execute) != 0 ? " may change it" : " may open it and hold it") +
                       " (access " + hex_mask(e.mask) +
                       ((e.flags & inherit_only) != 0 ? ", inherited by what is made in it)" : ")");
            }
            break;
        }
    }
    return std::nullopt;
}

std::optional<std::string> administered_fault(const std::optional<std::string>& owner,
                                              const std::optional<std::vector<entry>>& entries,
                                              const std::string& account, administered_object object)
{
    const bool trusted = owner && (is_trusted_sid(*owner, account) || *owner == trusted_installer);
    if (auto fault = owner_fault(owner, entries, trusted)) {
        return fault;
    }
    const std::uint32_t others_may =
        look_only | read_and_execute | (object == administered_object::folder ? add_entries : 0);
    for (const auto& e : *entries) {
        if (e.type == entry::kind::other) {
            return std::string("it has an access entry of another kind");
        }
        if (e.type == entry::kind::denied || (e.flags & inherit_only) != 0 || is_trusted_sid(e.sid, account) ||
            e.sid == trusted_installer) {
            continue;
        }
        if ((e.mask & ~others_may) != 0) {
            return e.sid + " may change it (access " + hex_mask(e.mask) + ")";
        }
    }
    return std::nullopt;
}

} // namespace orvi::platform::rights
