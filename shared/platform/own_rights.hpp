#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Windows access rights in a form that needs no Windows: the rights the
// service gives the files and folders it makes, and the check that decides
// whether a file or folder it finds is its own. The Windows bodies write and
// read security descriptors through these two, so that what the service
// writes is what it accepts; tests walk descriptors through the check on any
// system.
namespace orvi::platform::rights {

// Access masks, as winnt.h has them.
constexpr std::uint32_t file_all_access = 0x001f01ff;
constexpr std::uint32_t file_generic_read = 0x00120089;
constexpr std::uint32_t file_generic_execute = 0x001200a0;
constexpr std::uint32_t generic_read = 0x80000000;
constexpr std::uint32_t generic_execute = 0x20000000;

// Entry flags.
constexpr std::uint8_t object_inherit = 0x01;
constexpr std::uint8_t container_inherit = 0x02;
constexpr std::uint8_t inherit_only = 0x08;
constexpr std::uint8_t inherited = 0x10;

// Accounts and groups, as SID strings.
constexpr const char* local_system = "S-1-5-18";
constexpr const char* administrators = "S-1-5-32-544";
constexpr const char* users = "S-1-5-32-545";

// One entry of an access list. allowed and denied carry the mask and the
// SID; any other kind (object or callback entries) is other.
struct entry {
    enum class kind { allowed, denied, other };
    kind type = kind::other;
    std::uint8_t flags = 0;
    std::uint32_t mask = 0;
    std::string sid;
};

// What the service makes.
enum class own_object {
    private_file, // read and written by SYSTEM and the Administrators only
    public_file,  // the same, and every user reads it
    folder,       // the same, every user reads and lists it; inherited below
};

// The access list the service gives what it makes: SYSTEM and the
// Administrators full control, Users read (and execute, for a folder). It
// is protected from the parent's entries; the owner is the creator's
// default one.
std::vector<entry> own_entries(own_object object);

// own_entries as the text of a security descriptor (SDDL), no owner:
// "D:P(A;;0x1f01ff;;;S-1-5-18)...".
std::string own_descriptor_text(own_object object);

// Why an object with this owner and access list is not the service's own:
// someone other than SYSTEM, the Administrators and account (the service's
// own account) owns it or may change it (more than read and execute, by an
// entry for it or one that children inherit), an entry keeps one of those
// out, or it has no owner or no access list (everyone may do anything).
// Nothing when it is the service's own.
std::optional<std::string> rights_fault(const std::optional<std::string>& owner,
                                        const std::optional<std::vector<entry>>& entries,
                                        const std::string& account);

} // namespace orvi::platform::rights
