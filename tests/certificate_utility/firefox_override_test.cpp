// cert_override.txt of Firefox profiles before and after the Firefox actions,
// run as a program against profiles under a moved system drive.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/certificate_utility/utility_fixture.hpp"

namespace utility_test {
namespace {

const std::string header =
    "# PSM Certificate Override Settings file\n"
    "# This is a generated file!  Do not edit.\n";
const std::string other = "example.org:443\tOID.2.16.840.1.101.3.4.2.1\tAA:BB\tU\tA===\n";
const std::string older = "localhost:9250\tOID.2.16.840.1.101.3.4.2.1\t00:11\tU\tA===\n";
const std::string NEW = "NEW\n"; // the entry of the current certificate

class firefox : public utility {
protected:
    void SetUp() override
    {
        utility::SetUp();
        ASSERT_EQ(run({"--generate"}).exit_code, 0);
        fs::copy_file(bin() / "ssl_cert.pem", work() / "ssl_cert.pem");
        entry_ = override_entry_of(work() / "ssl_cert.pem");
    }

    fs::path profile(const std::string& user = "alice", const std::string& name = "abcd.default-esr") const
    {
        return drive() / "home" / user / ".mozilla" / "firefox" / name;
    }

    std::string with_entry(std::string text) const
    {
        for (auto at = text.find(NEW); at != std::string::npos; at = text.find(NEW)) {
            text.replace(at, NEW.size(), entry_);
        }
        return text;
    }

    std::string entry_;
};

struct override_case {
    const char* name;
    const char* action;
    std::string before; // empty: no file
    std::vector<const char*> messages; // after "Found", each followed by the file's path
    std::string after;  // NEW stands for the current entry
    bool removed;
    const char* leftover = nullptr; // cert_override_tmp.txt before the run
};

// Test names show the case's name instead of its bytes.
void PrintTo(const override_case& c, std::ostream* out)
{
    *out << c.name;
}

const override_case override_cases[] = {
    {"install_creates", "--install-firefox", "", {"Creating ", "Patching "}, header + NEW, false},
    {"install_over_own_old_entry", "--install-firefox", header + older, {"Removing ", "Creating ", "Patching "},
     header + NEW, false},
    {"install_keeps_other_entries", "--install-firefox", header + older + other + "x\n", {"Updating ", "Patching "},
     header + other + "x\n" + NEW, false},
    {"install_discards_leftover_temporary", "--install-firefox", header + other + older, {"Updating ", "Patching "},
     header + other + NEW, false, "junk\n"},
    {"uninstall_without_entry", "--uninstall-firefox", header + other, {}, header + other, false},
    {"uninstall_removes_every_line_with_the_key", "--uninstall-firefox",
     header + "# localhost:9250 was added by hand\n" + older + other +
         "localhost:92501\tOID.2.16.840.1.101.3.4.2.1\t00\tU\tA===\n",
     {"Updating "}, header + other, false},
    {"uninstall_keeps_an_empty_line", "--uninstall-firefox", header + "\n" + older, {"Updating "}, header + "\n",
     false},
    {"uninstall_deletes_a_file_of_comments", "--uninstall-firefox", header + older, {"Removing "}, "", true},
    {"uninstall_without_file", "--uninstall-firefox", "", {}, "", true},
};

class override_file : public firefox, public ::testing::WithParamInterface<override_case> {};

TEST_P(override_file, is_changed_as_expected)
{
    const auto& c = GetParam();
    const fs::path file = profile() / "cert_override.txt";
    const auto prepare = [&] {
        fs::remove_all(profile());
        fs::create_directories(profile());
        if (!c.before.empty()) {
            orvi::test::write_file(file, c.before);
        }
        if (c.leftover) {
            orvi::test::write_file(profile() / "cert_override_tmp.txt", c.leftover);
        }
    };

    const bool install = std::string(c.action) == "--install-firefox";
    std::vector<line> lines = {
        {'o', ""},
        {'o', install ? "Installing certificate to every Firefox profile's certificate override database..."
                      : "Uninstalling certificate from every Firefox profile's certificate override database..."},
        {'o', "Found Firefox profile " + quoted(profile()) + "."},
    };
    for (const auto* message : c.messages) {
        const std::string m = message;
        lines.push_back({'o', m + quoted(file) + (m == "Removing " ? "." : "...")});
    }
    lines.push_back({'o', install ? "Certificate is installed to every Firefox profile's certificate override database."
                                  : "Certificate is uninstalled from every Firefox profile's certificate override "
                                    "database."});
    expect_run({c.action}, 0, lines, prepare);

    EXPECT_EQ(fs::exists(file), !c.removed);
    if (!c.removed) {
        EXPECT_EQ(orvi::test::read_file(file), with_entry(c.after));
    }
    EXPECT_FALSE(fs::exists(profile() / "cert_override_tmp.txt"));
}

INSTANTIATE_TEST_SUITE_P(cases, override_file, ::testing::ValuesIn(override_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(firefox, every_profile_of_every_user_and_root_is_patched)
{
    const std::vector<fs::path> profiles = {profile("alice", "a.default"), profile("alice", "b.work"),
                                            profile("bob", "c.default-esr"),
                                            drive() / "root" / ".mozilla" / "firefox" / "d.default"};
    for (const auto& p : profiles) {
        fs::create_directories(p);
    }
    fs::create_directories(drive() / "home" / "carol"); // no Firefox
    orvi::test::write_file(profile("alice", "profiles.ini"), "[General]\n"); // a file, not a profile
    const auto result = run({"--install-firefox"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    for (const auto& p : profiles) {
        SCOPED_TRACE(p.string());
        EXPECT_NE(result.out.find("Found Firefox profile " + quoted(p) + ".\n"), std::string::npos) << result.out;
        EXPECT_EQ(orvi::test::read_file(p / "cert_override.txt"), header + entry_);
    }
    // Every profile is found before any file is touched.
    EXPECT_LT(result.out.rfind("Found Firefox profile"), result.out.find("Creating "));
}

// A profile whose override file is not a regular file is reported and left
// alone; the others are still done.
TEST_F(firefox, profile_that_cannot_be_written_is_reported_and_others_done)
{
    const fs::path target = root_ / "target.txt";
    orvi::test::write_file(target, "precious\n");
    fs::create_directories(profile("alice"));
    fs::create_symlink(target, profile("alice") / "cert_override.txt");
    fs::create_directories(profile("bob") / "cert_override.txt");
    fs::create_directories(profile("carol"));

    const auto result = run({"--install-firefox"});
    EXPECT_EQ(result.exit_code, 0);
    for (const auto* user : {"alice", "bob"}) {
        EXPECT_NE(result.err.find("Skipping " + quoted(profile(user) / "cert_override.txt") + ": not a regular file.\n"),
                  std::string::npos)
            << result.err;
    }
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
    EXPECT_EQ(orvi::test::read_file(target), "precious\n");
    EXPECT_EQ(orvi::test::read_file(profile("carol") / "cert_override.txt"), header + entry_);
}

TEST_F(firefox, no_profile_anywhere_succeeds_without_files)
{
    for (const auto* action : {"--install-firefox", "--uninstall-firefox"}) {
        SCOPED_TRACE(action);
        const auto result = run({action});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out.find("Found"), std::string::npos);
    }
}

struct failure_case {
    const char* name;
    const char* action;
    std::string setup; // "no drive", "no home", "no certificate"
    std::vector<std::string> errors;
};

// Test names show the case's name instead of its bytes.
void PrintTo(const failure_case& c, std::ostream* out)
{
    *out << c.name;
}

class firefox_failure : public firefox, public ::testing::WithParamInterface<failure_case> {};

TEST_P(firefox_failure, fails_with_its_messages_and_touches_nothing)
{
    const auto& c = GetParam();
    fs::create_directories(profile());
    orvi::test::write_file(profile() / "cert_override.txt", header + older);
    if (c.setup == "no drive") {
        fs::remove_all(drive());
    } else if (c.setup == "no home") {
        fs::remove_all(drive() / "home");
    } else {
        fs::remove(work() / "ssl_cert.pem");
    }
    auto errors = c.errors;
    for (auto& e : errors) {
        for (const auto& [name, value] : {std::pair{std::string("DRIVE"), drive().string()}}) {
            for (auto at = e.find(name); at != std::string::npos; at = e.find(name)) {
                e.replace(at, name.size(), value);
            }
        }
    }
    const auto result = run({c.action});
    EXPECT_EQ(result.exit_code, 1);
    std::string printed;
    for (std::size_t begin = 0, end; begin < result.err.size(); begin = end + 1) {
        end = result.err.find('\n', begin);
        const auto line = result.err.substr(begin, end - begin + 1);
        if (line.rfind("[", 0) != 0) {
            printed += line;
        }
    }
    std::string expected;
    for (const auto& e : errors) {
        expected += e + "\n";
    }
    EXPECT_EQ(printed, expected) << result.err;
    if (c.setup == "no certificate") {
        EXPECT_EQ(orvi::test::read_file(profile() / "cert_override.txt"), header + older);
        // The setting's relative name, taken against the working folder.
        EXPECT_NE(result.out.find("[openssl] unable to open 'ssl_cert.pem': unable to read certificate from disk"),
                  std::string::npos);
    }
}

const failure_case failure_cases[] = {
    {"install_no_drive", "--install-firefox", "no drive",
     {"Error obtaining the system drive: 'DRIVE/' does not exist.", "Cannot obtain Firefox profile directories.",
      "Certificate is not installed to every Firefox profile's certificate override database."}},
    {"uninstall_no_users_root", "--uninstall-firefox", "no home",
     {"User directories root \"DRIVE/home\" does not exist.", "Cannot obtain Firefox profile directories.",
      "Certificate is not uninstalled from every Firefox profile's certificate override database."}},
    {"install_no_certificate_in_working_folder", "--install-firefox", "no certificate",
     {"Cannot generate certificate override entry.",
      "Certificate is not installed to every Firefox profile's certificate override database."}},
    {"uninstall_no_certificate_in_working_folder", "--uninstall-firefox", "no certificate",
     {"Cannot generate certificate override entry.",
      "Certificate is not uninstalled from every Firefox profile's certificate override database."}},
};

INSTANTIATE_TEST_SUITE_P(cases, firefox_failure, ::testing::ValuesIn(failure_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace utility_test
