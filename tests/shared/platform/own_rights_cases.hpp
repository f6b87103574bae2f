/*
 * Builds the expected results for the rights checks as plain data. Each case joins an owner part
 * ("O:" and an alias or SID) to the access-list text that own_descriptor_text returns, and
 * sometimes appends extra entries. It pairs the result with the exact fault text the check must
 * produce, where an empty string means accepted. own_rights_cases feeds rights_fault and
 * administered_rights_cases feeds administered_fault. Both use rights_case_account as the
 * service's account, so a case owned by that SID is treated as the service's own.
 */
#pragma once

// Security descriptors, as SDDL text, and what the service's check of rights
// makes of each: the descriptors the service gives what it makes pass, what
// a user could have made does not. Walked through the check by the Linux
// test (tests/shared/platform/own_rights_test.cpp) and by the Windows checks
// (tests/windows/platform_checks.cpp), which read them as Windows does.

#include <string>
#include <vector>

#include "shared/platform/own_rights.hpp"

namespace orvi::test {

// The service's own account in these cases.
inline const char* const rights_case_account = "S-1-5-21-1111111111-2222222222-3333333333-1005";

// One descriptor and the verdict rights_fault must give it.
struct rights_case {
    // Used only as a trace label, so it may be any readable text.
    std::string name;
    std::string sddl;
    std::string fault; // empty: accepted
};

// Builds a new vector on each call, so callers may keep or change it freely.
inline std::vector<rights_case> own_rights_cases()
{
    using orvi::platform::rights::own_descriptor_text;
    using orvi::platform::rights::own_object;
    const std::string account = rights_case_account;
    // Differs from the service's account only in its last part, so a case cannot pass merely by
    // sharing the domain part.
    const std::string user = "S-1-5-21-1111111111-2222222222-3333333333-1001";
    // This is access-list text only, starting "D:P(", with no owner. Cases add "O:BA", "O:SY" or
    // another owner in front, and "no owner" uses it bare.
    const std::string file = own_descriptor_text(own_object::private_file);
    const std::string folder = own_descriptor_text(own_object::folder);
    // Example: "Authenticated Users denied writing" appends (D;;FW;;;AU) to the folder list. The
    // parser maps AU to S-1-5-11 and FW to 0x120116, so the fault reads "an entry denies S-1-5-11
    // access 0x120116". A fault that names rights given to what is made inside an object ends with
    // "inherited by what is made in it".
    return {
        // What the service writes, with the owner Windows gives it: SYSTEM's
        // default owner is the Administrators group.
        {"configuration.json, the leftovers record and a log file as written", "O:BA" + file, ""},
        {"the same owned by SYSTEM", "O:SY" + file, ""},
        {"the same owned by the service's account", "O:" + account + file, ""},
        {"a data folder as made", "O:BA" + folder, ""},
        {"a data folder as made, owned by SYSTEM", "O:SY" + folder, ""},
        // Wine keeps no descriptors: it reports one from the mode bits (0750 for
        // a folder made with the service's rights).
        {"what Wine reports for a folder the service made",
         "O:" + account + "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;" + account + ")", ""},
        {"Users read its attributes and rights, nothing that holds it", "O:BA" + folder + "(A;;0x120088;;;BU)", ""},

        // Users may open these, and so hold them against the service.
        {"the certificate as written, every user reads it: never one of the service folder's files",
         "O:BA" + own_descriptor_text(own_object::public_file),
         "S-1-5-32-545 may open it and hold it (access 0x120089)"},
        {"a folder as earlier versions made it, Users read and list",
         "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)",
         "S-1-5-32-545 may open it and hold it (access 0x1200a9)"},
        {"Users may traverse it", "O:BA" + folder + "(A;;0x20;;;BU)", "S-1-5-32-545 may open it and hold it (access 0x20)"},
        {"what Wine reports for a folder of 0755",
         "O:" + account + "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;" + account + ")(A;OICI;0x1200a9;;;WD)",
         "S-1-1-0 may open it and hold it (access 0x1200a9)"},
        {"Everyone reads, inherited", "O:SYD:AI(A;ID;FA;;;SY)(A;OICIID;FR;;;WD)",
         "S-1-1-0 may open it and hold it (access 0x120089)"},
        {"CREATOR OWNER reads what is made in it", "O:SYD:P(A;;FA;;;SY)(A;OICIIO;GRGX;;;CO)",
         "S-1-3-0 may open it and hold it (access 0xa0000000, inherited by what is made in it)"},

        // A deny entry for any group that SYSTEM's or an administrator's token holds keeps it out.
        {"Everyone denied delete", "O:BAD:P(D;OICI;0x10000;;;WD)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
         "an entry denies S-1-1-0 access 0x10000"},
        {"Authenticated Users denied writing", "O:BA" + folder + "(D;;FW;;;AU)", "an entry denies S-1-5-11 access 0x120116"},
        {"Users denied reading, inherited by what is made in it", "O:BAD:P(D;OICIIO;FR;;;BU)(A;OICI;FA;;;SY)",
         "an entry denies S-1-5-32-545 access 0x120089"},
        {"a user is denied", "O:SYD:P(D;;FA;;;" + user + ")(A;;FA;;;SY)", "an entry denies " + user + " access 0x1f01ff"},

        {"file rights of the earlier version: OWNER RIGHTS full control", "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)",
         "S-1-3-4 may change it (access 0x1f01ff)"},
        {"OWNER RIGHTS may write", "O:SYD:P(A;;FA;;;SY)(A;;FW;;;OW)", "S-1-3-4 may change it (access 0x120116)"},
        {"CREATOR OWNER may write", "O:SYD:P(A;;FA;;;SY)(A;;FA;;;CO)", "S-1-3-0 may change it (access 0x1f01ff)"},
        {"ProgramData's inherited entries: CREATOR OWNER full control, inherit only",
         "O:SYD:AI(A;OICIIOID;GA;;;CO)(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)(A;ID;FA;;;BA)(A;OICIIOID;GA;;;BA)"
         "(A;OICIIOID;GXGR;;;BU)(A;ID;0x1200a9;;;BU)(A;CIID;0x116;;;BU)",
         "S-1-3-0 may change it (access 0x10000000, inherited by what is made in it)"},
        {"ProgramData's inherited entries: Users create folders and append",
         "O:SYD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)(A;CIID;0x116;;;BU)",
         "S-1-5-32-545 may open it and hold it (access 0x1200a9)"},
        {"owned by a user", "O:" + user + folder, "it is owned by " + user},
        {"owned by Everyone", "O:WD" + folder, "it is owned by S-1-1-0"},
        {"Everyone may write", "O:SYD:P(A;;FA;;;SY)(A;;FW;;;WD)", "S-1-1-0 may change it (access 0x120116)"},
        {"Everyone full control, generic", "O:SYD:P(A;;FA;;;SY)(A;OICI;GA;;;WD)",
         "S-1-1-0 may change it (access 0x10000000)"},
        {"Users may write data", "O:BA" + file + "(A;;0x2;;;BU)", "S-1-5-32-545 may change it (access 0x2)"},
        {"Users may change the rights", "O:BA" + file + "(A;;0x40000;;;BU)",
         "S-1-5-32-545 may change it (access 0x40000)"},
        {"Users may delete", "O:BA" + file + "(A;;0x10000;;;BU)", "S-1-5-32-545 may change it (access 0x10000)"},
        {"Authenticated Users may modify", "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;AU)",
         "S-1-5-11 may change it (access 0x1301bf)"},
        {"SYSTEM denied", "O:BAD:P(D;OICI;FA;;;SY)(A;OICI;FA;;;BA)", "an entry denies S-1-5-18 access 0x1f01ff"},
        {"no owner", file, "it has no owner"},
        {"no access list", "O:BA", "it has no access list: everyone may change it"},
    };
}

// Security descriptors of a file that a setting names, or of a folder on the
// way to it, and what the check of such files makes of each: what
// administrators alone may change passes, whoever may read it.
struct administered_case {
    // Trace label only.
    std::string name;
    std::string sddl;
    // Selects whether administered_fault applies the rules for a file or for a folder on the way
    // to it; the same text can be judged differently by kind.
    orvi::platform::rights::administered_object object;
    // Empty when administered_fault must accept the descriptor; otherwise the exact fault text it
    // must give.
    std::string fault; // empty: accepted
};

// These rules are looser than own_rights_cases in two ways. public_file text is accepted although
// every user may read it, and a deny entry is accepted rather than failing, since only a right to
// change the object counts. Access given to the service's account also passes.
inline std::vector<administered_case> administered_rights_cases()
{
    using orvi::platform::rights::administered_object;
    using orvi::platform::rights::own_descriptor_text;
    using orvi::platform::rights::own_object;
    const auto file = administered_object::file;
    const auto folder = administered_object::folder;
    const std::string account = rights_case_account;
    const std::string user = "S-1-5-21-1111111111-2222222222-3333333333-1001";
    // Used only as an owner and as an entry SID in the Program Files cases, which must pass.
    const std::string installer = orvi::platform::rights::trusted_installer;
    const std::string packages = "S-1-15-2-1";
    // Inherited below Program Files: Users and app packages read and run.
    const std::string program_files_file =
        "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;FA;;;" + installer + ")(A;ID;0x1200a9;;;BU)(A;ID;0x1200a9;;;" +
        packages + ")";
    // Example: "a user may delete or rename a file" appends an entry giving user 0x10000 to the
    // public_file text. That single right to change the file yields the fault user + " may change
    // it (access 0x10000)". Reading rights for Users, by contrast, leave the file accepted.
    return {
        {"the certificate as written, every user reads it", "O:BA" + own_descriptor_text(own_object::public_file),
         file, ""},
        {"the key as written", "O:SY" + own_descriptor_text(own_object::private_file), file, ""},
        {"a file below Program Files", "O:BA" + program_files_file, file, ""},
        {"the same owned by the service's account", "O:" + account + program_files_file, file, ""},
        {"Program Files itself, TrustedInstaller's",
         "O:" + installer + "D:PAI(A;;FA;;;" + installer + ")(A;CIIO;GA;;;" + installer +
             ")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)"
             "(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)",
         folder, ""},
        {"the drive's root: Authenticated Users add folders, modify what they make",
         "O:SYD:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;0x1301bf;;;AU)(A;;0x4;;;AU)",
         folder, ""},
        {"ProgramData: Users add files and folders, write attributes",
         "O:SYD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)(A;CIID;0x116;;;BU)(A;OICIIOID;GA;;;CO)", folder,
         ""},
        {"a deny entry takes a right away", "O:BA" + own_descriptor_text(own_object::public_file) + "(D;;FW;;;WD)",
         file, ""},
        {"the service's account full control, Everyone reads",
         "O:" + account + "D:(A;;FA;;;SY)(A;;0x1f019f;;;" + account + ")(A;;0x120089;;;WD)", file, ""},

        {"owned by a user", "O:" + user + own_descriptor_text(own_object::public_file), file,
         "it is owned by " + user},
        {"a folder owned by a user", "O:" + user + own_descriptor_text(own_object::folder), folder,
         "it is owned by " + user},
        {"Users may add to a file", "O:SYD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)(A;ID;0x4;;;BU)", file,
         "S-1-5-32-545 may change it (access 0x4)"},
        {"Users may write a file", "O:BA" + own_descriptor_text(own_object::private_file) + "(A;;FW;;;BU)", file,
         "S-1-5-32-545 may change it (access 0x120116)"},
        {"Authenticated Users may modify a folder", "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;AU)", folder,
         "S-1-5-11 may change it (access 0x1301bf)"},
        {"Users may delete what a folder holds", "O:BA" + own_descriptor_text(own_object::folder) + "(A;;0x40;;;BU)",
         folder, "S-1-5-32-545 may change it (access 0x40)"},
        {"a user may delete or rename a file", "O:BA" + own_descriptor_text(own_object::public_file) +
                                                   "(A;;0x10000;;;" + user + ")",
         file, user + " may change it (access 0x10000)"},
        {"Everyone may change a folder's rights", "O:BA" + own_descriptor_text(own_object::folder) + "(A;;0x40000;;;WD)",
         folder, "S-1-1-0 may change it (access 0x40000)"},
        {"Everyone may take a file's ownership", "O:BA" + own_descriptor_text(own_object::public_file) +
                                                     "(A;;0x80000;;;WD)",
         file, "S-1-1-0 may change it (access 0x80000)"},
        {"Users full control, generic", "O:SYD:P(A;;FA;;;SY)(A;;GA;;;BU)", file,
         "S-1-5-32-545 may change it (access 0x10000000)"},
        {"OWNER RIGHTS may write", "O:SYD:P(A;;FA;;;SY)(A;;FW;;;OW)", file, "S-1-3-4 may change it (access 0x120116)"},
        {"Everyone may write and delete", "O:" + account + "D:(A;;FA;;;SY)(A;;0x1f019f;;;" + account +
                                                      ")(A;;0x12019f;;;WD)",
         file, "S-1-1-0 may change it (access 0x12019f)"},
        {"no owner", own_descriptor_text(own_object::public_file), file, "it has no owner"},
        {"no access list", "O:BA", folder, "it has no access list: everyone may change it"},
    };
}

} // namespace orvi::test
