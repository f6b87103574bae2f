#include "shared/platform/own_rights.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/shared/platform/own_rights_cases.hpp"

namespace {

namespace rights = orvi::platform::rights;

// The owner and access list of SDDL text, for the forms the cases use (what
// ConvertStringSecurityDescriptorToSecurityDescriptorW does on Windows).
struct parsed_descriptor {
    std::optional<std::string> owner;
    std::optional<std::vector<rights::entry>> entries;
};

std::string sid_of(const std::string& text)
{
    static const std::map<std::string, std::string> aliases = {
        {"SY", "S-1-5-18"}, {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"WD", "S-1-1-0"},
        {"OW", "S-1-3-4"},  {"CO", "S-1-3-0"},      {"AU", "S-1-5-11"},
    };
    const auto alias = aliases.find(text);
    return alias != aliases.end() ? alias->second : text;
}

// Pairs of letters, each looked up in names.
template <typename Value>
Value letters_of(const std::string& text, const std::map<std::string, Value>& names)
{
    Value value = 0;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const auto name = names.find(text.substr(i, 2));
        EXPECT_NE(name, names.end()) << text;
        if (name != names.end()) {
            value |= name->second;
        }
    }
    return value;
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts(1);
    for (const char c : text) {
        if (c == separator) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

rights::entry entry_of(const std::string& text)
{
    static const std::map<std::string, std::uint8_t> flags = {
        {"OI", 0x01}, {"CI", 0x02}, {"NP", 0x04}, {"IO", 0x08}, {"ID", 0x10}};
    static const std::map<std::string, std::uint32_t> masks = {
        {"FA", 0x1f01ff},     {"FR", 0x120089},     {"FW", 0x120116},     {"FX", 0x1200a0},
        {"GA", 0x10000000u}, {"GX", 0x20000000u}, {"GW", 0x40000000u}, {"GR", 0x80000000u}};
    const auto fields = split(text, ';');
    EXPECT_EQ(fields.size(), 6u) << text;
    if (fields.size() != 6) {
        return {};
    }
    rights::entry entry;
    entry.type = fields[0] == "A"   ? rights::entry::kind::allowed
                 : fields[0] == "D" ? rights::entry::kind::denied
                                    : rights::entry::kind::other;
    entry.flags = letters_of(fields[1], flags);
    entry.mask = fields[2].rfind("0x", 0) == 0 ? static_cast<std::uint32_t>(std::stoul(fields[2], nullptr, 16))
                                               : letters_of(fields[2], masks);
    entry.sid = sid_of(fields[5]);
    return entry;
}

parsed_descriptor parse(const std::string& sddl)
{
    parsed_descriptor parsed;
    const auto list = sddl.find("D:");
    if (sddl.rfind("O:", 0) == 0) {
        parsed.owner = sid_of(sddl.substr(2, list == std::string::npos ? std::string::npos : list - 2));
    }
    if (list == std::string::npos) {
        return parsed;
    }
    parsed.entries.emplace();
    for (auto open = sddl.find('(', list); open != std::string::npos; open = sddl.find('(', open + 1)) {
        const auto close = sddl.find(')', open);
        parsed.entries->push_back(entry_of(sddl.substr(open + 1, close - open - 1)));
    }
    return parsed;
}

TEST(own_rights, what_the_service_writes_passes_and_what_others_made_does_not)
{
    for (const auto& c : orvi::test::own_rights_cases()) {
        SCOPED_TRACE(c.name + ": " + c.sddl);
        const auto descriptor = parse(c.sddl);
        EXPECT_EQ(rights::rights_fault(descriptor.owner, descriptor.entries, orvi::test::rights_case_account)
                      .value_or(""),
                  c.fault);
    }
}

// A file a setting names, and every folder on the way to it, pass only where
// no one but the administrators may change them: others may read them.
TEST(own_rights, a_named_file_and_its_folders_pass_where_administrators_alone_change_them)
{
    for (const auto& c : orvi::test::administered_rights_cases()) {
        SCOPED_TRACE(c.name + ": " + c.sddl);
        const auto descriptor = parse(c.sddl);
        EXPECT_EQ(rights::administered_fault(descriptor.owner, descriptor.entries, orvi::test::rights_case_account,
                                             c.object)
                      .value_or(""),
                  c.fault);
    }
}

// Without an account of its own (one that cannot be read), a SID that could
// not be read is no one's.
TEST(own_rights, an_unread_account_trusts_no_unread_sid)
{
    EXPECT_TRUE(rights::rights_fault(std::string(), std::vector<rights::entry>{}, ""));
    EXPECT_TRUE(rights::rights_fault(std::string(rights::local_system),
                                     std::vector<rights::entry>{{rights::entry::kind::allowed, 0, 0x2, ""}}, ""));
}

// The descriptors written name SYSTEM, the Administrators and Users only
// (never OWNER RIGHTS or CREATOR OWNER), protected from the parent's entries,
// and the text given to Windows holds exactly the entries the check reads.
TEST(own_rights, the_descriptors_written_are_the_entries_checked)
{
    for (const auto object :
         {rights::own_object::private_file, rights::own_object::public_file, rights::own_object::folder}) {
        SCOPED_TRACE(static_cast<int>(object));
        const auto text = rights::own_descriptor_text(object);
        EXPECT_EQ(text.rfind("D:P(", 0), 0u) << text;
        const auto entries = rights::own_entries(object);
        const auto parsed = parse(text);
        ASSERT_TRUE(parsed.entries);
        ASSERT_EQ(parsed.entries->size(), entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(parsed.entries->at(i).type, rights::entry::kind::allowed);
            EXPECT_EQ(parsed.entries->at(i).flags, entries[i].flags);
            EXPECT_EQ(parsed.entries->at(i).mask, entries[i].mask);
            EXPECT_EQ(parsed.entries->at(i).sid, entries[i].sid);
            EXPECT_TRUE(entries[i].sid == rights::local_system || entries[i].sid == rights::administrators ||
                        (entries[i].sid == rights::users && object == rights::own_object::public_file))
                << entries[i].sid;
        }
    }
}

// A folder with the rights earlier versions gave is told apart from any
// other that fails the check: what it holds is the service's own.
TEST(own_rights, the_folders_of_earlier_versions_are_known)
{
    const std::string earlier = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
    const struct {
        std::string sddl;
        bool earlier;
    } cases[] = {
        {"O:BA" + earlier, true},
        {"O:SY" + earlier, true},
        {std::string("O:") + orvi::test::rights_case_account + earlier, true},
        {"O:S-1-5-21-1111111111-2222222222-3333333333-1001" + earlier, false},
        {"O:BA" + earlier + "(A;;0x2;;;BU)", false},
        {"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)", false},
        {"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)", false},
        {"O:BA" + rights::own_descriptor_text(rights::own_object::folder), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sddl);
        const auto descriptor = parse(c.sddl);
        ASSERT_TRUE(descriptor.entries);
        EXPECT_EQ(rights::earlier_own_folder(descriptor.owner, *descriptor.entries, orvi::test::rights_case_account),
                  c.earlier);
        EXPECT_TRUE(rights::rights_fault(descriptor.owner, descriptor.entries, orvi::test::rights_case_account) ||
                    !c.earlier);
    }
}

} // namespace
