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
constexpr std::uint32_t file_read_ea = 0x00000008;
constexpr std::uint32_t file_read_attributes = 0x00000080;
constexpr std::uint32_t read_control = 0x00020000;
constexpr std::uint32_t synchronize = 0x00100000;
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
// The system's servicing account, owner of the system's own folders (the
// drive's root, Program Files).
constexpr const char* trusted_installer = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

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
    public_file,  // the same, and every user reads it (the certificate)
    folder,       // SYSTEM and the Administrators only, inherited below
};

// The access list the service gives what it makes: SYSTEM and the
// Administrators full control, and Users read for a public file only. It is
// protected from the parent's entries; the owner is the creator's default
// one. No user may open a folder of the service, or a file in it, so none
// can hold one open against the service.
std::vector<entry> own_entries(own_object object);

// Whether the owner and entries are those that earlier versions gave their
// folders: the same, and Users read and list. Such a folder is not taken as
// it is (rights_fault), but what it holds is the service's own.
bool earlier_own_folder(const std::optional<std::string>& owner, const std::vector<entry>& entries,
                        const std::string& account);

// own_entries as the text of a security descriptor (SDDL), no owner:
// "D:P(A;;0x1f01ff;;;S-1-5-18)...".
std::string own_descriptor_text(own_object object);

// Why an object with this owner and access list is not the service's own:
// someone other than SYSTEM, the Administrators and account (the service's
// own account) owns it, or may change it or open it in a way that takes part
// in sharing checks (anything beyond reading its attributes, extended
// attributes and rights: so no one else can hold it open against the
// service), by an entry for it or one that children inherit; it has a deny
// entry (whatever the SID: SYSTEM's token alone holds Everyone, Users,
// Authenticated Users, LOCAL, SERVICE and more, an administrator's any
// domain group, and the service writes none); an entry of another kind; or
// no owner or no access list (everyone may do anything). Nothing when it is
// the service's own.
std::optional<std::string> rights_fault(const std::optional<std::string>& owner,
                                        const std::optional<std::vector<entry>>& entries,
                                        const std::string& account);

// What administered_fault judges: a file that a setting names, or a folder
// on the way to it.
enum class administered_object { file, folder };

// Why an object with this owner and access list could be changed, replaced
// or renamed by someone other than SYSTEM, the Administrators,
// TrustedInstaller and account: another owner (who may always change its
// rights); an entry that lets anyone else do more than read and run it
// (list and traverse a folder), or, for a folder, add entries and write its
// attributes and extended attributes (no entry there is changed by that:
// deleting, renaming and replacing one is DELETE on it or
// FILE_DELETE_CHILD on the folder); an entry of another kind; or no owner or
// no access list. Unlike rights_fault, others may read and hold it (the
// certificate is every user's to read); entries that only what is made in it
// inherits, and deny entries, give no one a right to it, and play no part.
// Nothing when only administrators may change it.
std::optional<std::string> administered_fault(const std::optional<std::string>& owner,
                                              const std::optional<std::vector<entry>>& entries,
                                              const std::string& account, administered_object object);

} // namespace orvi::platform::rights
