#include "shared/platform/own_rights.hpp"

#include <cstdio>

namespace orvi::platform::rights {

namespace {

// What anyone may hold: reading, listing, running, and the standard rights
// that come with them (reading the descriptor, waiting on the object).
constexpr std::uint32_t read_and_execute = file_generic_read | file_generic_execute | generic_read | generic_execute;

bool is_trusted_sid(const std::string& sid, const std::string& account)
{
    return sid == local_system || sid == administrators || (!account.empty() && sid == account);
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
    const bool folder = object == own_object::folder;
    const std::uint8_t flags = folder ? object_inherit | container_inherit : 0;
    std::vector<entry> entries = {
        {entry::kind::allowed, flags, file_all_access, local_system},
        {entry::kind::allowed, flags, file_all_access, administrators},
    };
    if (folder) {
        entries.push_back({entry::kind::allowed, flags, file_generic_read | file_generic_execute, users});
    } else if (object == own_object::public_file) {
        entries.push_back({entry::kind::allowed, flags, file_generic_read, users});
    }
    return entries;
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
    if (!owner) {
        return "it has no owner";
    }
    if (!is_trusted_sid(*owner, account)) {
        return "it is owned by " + *owner;
    }
    if (!entries) {
        return "it has no access list: everyone may change it";
    }
    for (const auto& e : *entries) {
        switch (e.type) {
        case entry::kind::other:
            return "it has an access entry of another kind";
        case entry::kind::denied:
            if (is_trusted_sid(e.sid, account)) {
                return "an entry denies " + e.sid + " access " + hex_mask(e.mask);
            }
            break;
        case entry::kind::allowed:
            if (!is_trusted_sid(e.sid, account) && (e.mask & ~read_and_execute) != 0) {
                return e.sid + " may change it (access " + hex_mask(e.mask) +
                       ((e.flags & inherit_only) != 0 ? ", inherited by what is made in it)" : ")");
            }
            break;
        }
    }
    return std::nullopt;
}

} // namespace orvi::platform::rights
