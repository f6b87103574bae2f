// cert_override.txt of Firefox profiles before and after the Firefox actions,
// run as a program against profiles under a moved system drive.
#include <sys/stat.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/certificate_utility/utility_fixture.hpp"

namespace utility_test {
namespace {

// Lines whose first field is not the key, though they hold it.
const std::string look_alikes = "sub.localhost:9250\tOID.2.16.840.1.101.3.4.2.1\t00\tU\tA===\n"
                                "localhost:92500\tOID.2.16.840.1.101.3.4.2.1\t00\tU\tA===\n"
                                "localhost:92501\tOID.2.16.840.1.101.3.4.2.1\t00\tU\tA===\n"
                                "xlocalhost:9250\tOID.2.16.840.1.101.3.4.2.1\t00\tU\tA===\n"
                                "localhost:9250 \tOID.2.16.840.1.101.3.4.2.1\t00\tU\tA===\n"
                                "example.org:443\tlocalhost:9250\tU\tA===\n";
// with_entry replaces every "NEW\n" in an expected text by entry_, the marker's own line end
// included, so the current entry takes the marker's place as a whole line: header + NEW is
// compared as header + entry_.
const std::string NEW = "NEW\n"; // the entry of the current certificate

// Fixture for the Firefox actions: each test starts with a certificate already generated beside
// the program and its override entry at hand, so expected files can name that entry.
class firefox : public utility {
protected:
    void SetUp() override
    {
        utility::SetUp();
        // A fatal failure here ends the set-up, and gtest then skips the test body, so no test
        // runs without a generated certificate.
        ASSERT_EQ(run({"--generate"}).exit_code, 0);
        // Taken from the certificate on disk after the generation; any later test step that
        // changes that certificate has to derive its own entry, as certificate_source does.
        entry_ = override_entry_of(bin() / "ssl_cert.pem");
    }

    // Builds drive()/home/<user>/.mozilla/firefox/<name>; for example, profile("bob",
    // "c.default-esr") is drive()/home/bob/.mozilla/firefox/c.default-esr. Most tests use the
    // default, alice's abcd.default-esr.
    fs::path profile(const std::string& user = "alice", const std::string& name = "abcd.default-esr") const
    {
        return drive() / "home" / user / ".mozilla" / "firefox" / name;
    }

    std::string with_entry(std::string text) const
    {
        // The search starts again from the beginning after each replacement, because the
        // replacement changes the text's length.
        for (auto at = text.find(NEW); at != std::string::npos; at = text.find(NEW)) {
            text.replace(at, NEW.size(), entry_);
        }
        return text;
    }

    // The override line of the certificate generated in SetUp; set once per test.
    std::string entry_;
};

// One row of override_file: the action to run, the file before it, the messages it must print and
// the file it must leave.
struct override_case {
    const char* name;
    const char* action;
    std::string before; // empty: no file
    std::vector<const char*> messages; // after "Found", each followed by the file's path
    std::string after;  // NEW stands for the current entry
    // True: the file must not exist after the run, and after is then not compared.
    bool removed;
    const char* leftover = nullptr; // cert_override_tmp.txt before the run
};

// Test names show the case's name instead of its bytes.
void PrintTo(const override_case& c, std::ostream* out)
{
    *out << c.name;
}

// Each row that starts with older expects it gone after either action. Installing removes the
// entries for the key and appends the new one at the end, after the kept lines
// (install_keeps_other_entries keeps other and "x\n" in their order). Uninstalling removes the
// entries for the key and keeps comments and look-alikes. A file left with only header is deleted,
// while a kept empty line keeps the file.
const override_case override_cases[] = {
    {"install_creates", "--install-firefox", "", {"Creating ", "Patching "}, header + NEW, false},
    {"install_over_own_old_entry", "--install-firefox", header + older, {"Updating ", "Patching "}, header + NEW,
     false},
    {"install_keeps_other_entries", "--install-firefox", header + older + other + "x\n", {"Updating ", "Patching "},
     header + other + "x\n" + NEW, false},
    {"install_discards_leftover_temporary", "--install-firefox", header + other + older, {"Updating ", "Patching "},
     header + other + NEW, false, "junk\n"},
    {"uninstall_without_entry", "--uninstall-firefox", header + other, {}, header + other, false},
    {"uninstall_removes_only_entries_for_the_key", "--uninstall-firefox",
     header + "# localhost:9250 was added by hand\n" + older + other + look_alikes + older + "localhost:9250\n",
     {"Updating "}, header + "# localhost:9250 was added by hand\n" + other + look_alikes, false},
    {"install_keeps_entries_of_other_hosts_and_ports", "--install-firefox", header + look_alikes + older,
     {"Updating ", "Patching "}, header + look_alikes + NEW, false},
    {"uninstall_of_look_alikes_alone_changes_nothing", "--uninstall-firefox", header + look_alikes, {},
     header + look_alikes, false},
    {"uninstall_keeps_an_empty_line", "--uninstall-firefox", header + "\n" + older, {"Updating "}, header + "\n",
     false},
    {"uninstall_deletes_a_file_of_comments", "--uninstall-firefox", header + older, {"Removing "}, "", true},
    {"uninstall_without_file", "--uninstall-firefox", "", {}, "", true},
};

// Runs the fixture once per row of override_cases.
class override_file : public firefox, public ::testing::WithParamInterface<override_case> {};

TEST_P(override_file, is_changed_as_expected)
{
    const auto& c = GetParam();
    const fs::path file = profile() / "cert_override.txt";
    // Handed to expect_run rather than called here. It starts with remove_all, so it yields the
    // same profile however often it is called.
    const auto prepare = [&] {
        fs::remove_all(profile());
        fs::create_directories(profile());
        // An empty before means the profile has no override file at all.
        if (!c.before.empty()) {
            orvi::test::write_file(file, c.before);
        }
        if (c.leftover) {
            orvi::test::write_file(profile() / "cert_override_tmp.txt", c.leftover);
        }
    };

    const bool install = std::string(c.action) == "--install-firefox";
    // The expected standard output in order: an empty line, the announcement of the action and the
    // one profile found.
    std::vector<line> lines = {
        {'o', ""},
        {'o', install ? "Installing certificate to every Firefox profile's certificate override database..."
                      : "Uninstalling certificate from every Firefox profile's certificate override database..."},
        {'o', "Found Firefox profile " + quoted(profile()) + "."},
    };
    // Each message is a prefix followed by the file's quoted path. "Removing " ends with a period;
    // "Creating ", "Updating " and "Patching " end with "...".
    for (const auto* message : c.messages) {
        const std::string m = message;
        lines.push_back({'o', m + quoted(file) + (m == "Removing " ? "." : "...")});
    }
    // The closing line is the success message of the action, printed after the per-file messages.
    lines.push_back({'o', install ? "Certificate is installed to every Firefox profile's certificate override database."
                                  : "Certificate is uninstalled from every Firefox profile's certificate override "
                                    "database."});
    // Every row expects exit code 0, including an uninstall with nothing to remove or no file.
    expect_run({c.action}, 0, lines, prepare);

    // The file must exist exactly when the row does not mark it removed.
    EXPECT_EQ(fs::exists(file), !c.removed);
    if (!c.removed) {
        EXPECT_EQ(orvi::test::read_file(file), with_entry(c.after));
    }
    // No row may leave the temporary file behind, whether or not one was there before the run.
    EXPECT_FALSE(fs::exists(profile() / "cert_override_tmp.txt"));
}

INSTANTIATE_TEST_SUITE_P(cases, override_file, ::testing::ValuesIn(override_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// An entry put after a last line that has no line end is a line of its own,
// which the uninstallation takes out again.
TEST_F(firefox, entry_after_a_last_line_without_its_line_end_is_a_line_of_its_own)
{
    // Both lines in other and older are expected to end in '\n'; the loop writes each last without
    // it.
    const fs::path file = profile() / "cert_override.txt";
    for (const auto& last : {other, older}) {
        // Tells which of the two last lines a failure belongs to.
        SCOPED_TRACE(last);
        fs::remove_all(profile());
        fs::create_directories(profile());
        // The file ends without a line end: with other, the last line is a second copy of other;
        // with older, it is the entry for the key.
        orvi::test::write_file(file, header + other + last.substr(0, last.size() - 1));

        const auto installed = run({"--install-firefox"});
        EXPECT_EQ(installed.exit_code, 0);
        EXPECT_EQ(installed.err, "");
        // When last is other, its copy is completed with a line end and entry_ starts a new line
        // after it. When last is older, that line is replaced, leaving header + other + entry_.
        EXPECT_EQ(orvi::test::read_file(file), header + other + (last == other ? other : "") + entry_);

        const auto uninstalled = run({"--uninstall-firefox"});
        EXPECT_EQ(uninstalled.exit_code, 0);
        EXPECT_EQ(uninstalled.err, "");
        // Uninstalling takes out only entry_; a completed last line keeps the line end that the
        // install added.
        EXPECT_EQ(orvi::test::read_file(file), header + other + (last == other ? other : ""));
    }
}

TEST_F(firefox, every_profile_of_every_user_and_root_is_patched)
{
    // Two profiles of one user, one of another and one under root.
    const std::vector<fs::path> profiles = {profile("alice", "a.default"), profile("alice", "b.work"),
                                            profile("bob", "c.default-esr"),
                                            drive() / "root" / ".mozilla" / "firefox" / "d.default"};
    for (const auto& p : profiles) {
        fs::create_directories(p);
    }
    // A home without .mozilla must be passed over without any error.
    fs::create_directories(drive() / "home" / "carol"); // no Firefox
    // A regular file in the Firefox folder, beside the profiles; standard error must still stay
    // empty.
    orvi::test::write_file(profile("alice", "profiles.ini"), "[General]\n"); // a file, not a profile
    const auto result = run({"--install-firefox"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    for (const auto& p : profiles) {
        SCOPED_TRACE(p.string());
        // Each profile must be announced on a line of its own.
        EXPECT_NE(result.out.find("Found Firefox profile " + quoted(p) + ".\n"), std::string::npos) << result.out;
        // Each profile starts without an override file, so each gets a new file of header followed
        // by entry_.
        EXPECT_EQ(orvi::test::read_file(p / "cert_override.txt"), header + entry_);
    }
    // Every profile is found before any file is touched.
    EXPECT_LT(result.out.rfind("Found Firefox profile"), result.out.find("Creating "));
}

// A profile whose override file is not a regular file is reported and left
// alone; the others are still done.
TEST_F(firefox, profile_that_cannot_be_written_is_reported_and_others_done)
{
    // The link's target lies outside every profile; its content must survive the install.
    const fs::path target = root_ / "target.txt";
    orvi::test::write_file(target, "precious\n");
    fs::create_directories(profile("alice"));
    // alice's override file is a link to target and bob's is a folder; carol's profile is plain
    // and must still be patched.
    fs::create_symlink(target, profile("alice") / "cert_override.txt");
    fs::create_directories(profile("bob") / "cert_override.txt");
    fs::create_directories(profile("carol"));

    const auto result = run({"--install-firefox"});
    // Skipped profiles do not make the run fail; the exit code stays 0.
    EXPECT_EQ(result.exit_code, 0);
    for (const auto* user : {"alice", "bob"}) {
        EXPECT_NE(result.err.find("Skipping " + quoted(profile(user) / "cert_override.txt") + ": not a regular file.\n"),
                  std::string::npos)
            << result.err;
    }
    // Exactly two lines on standard error: the two skip messages and nothing else.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
    // The link was not followed: the target still holds its own text.
    EXPECT_EQ(orvi::test::read_file(target), "precious\n");
    EXPECT_EQ(orvi::test::read_file(profile("carol") / "cert_override.txt"), header + entry_);
}

TEST_F(firefox, no_profile_anywhere_succeeds_without_files)
{
    // Without a drive tree holding profiles, both actions succeed, print no "Found" line and
    // create no file.
    for (const auto* action : {"--install-firefox", "--uninstall-firefox"}) {
        SCOPED_TRACE(action);
        const auto result = run({action});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out.find("Found"), std::string::npos);
    }
}

// One row of firefox_failure: a broken setting and the error lines that the action must print.
struct failure_case {
    const char* name;
    const char* action;
    // Any text other than "no drive" or "no home" removes the certificate instead.
    std::string setup; // "no drive", "no home", "no certificate"
    // DRIVE and BIN stand for the drive and the program's folder.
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
    // The profile holds an older entry, so a failing action can be seen to leave it untouched.
    fs::create_directories(profile());
    orvi::test::write_file(profile() / "cert_override.txt", header + older);
    if (c.setup == "no drive") {
        // Removing the drive also removes the profile created above.
        fs::remove_all(drive());
    } else if (c.setup == "no home") {
        fs::remove_all(drive() / "home");
    } else {
        fs::remove(bin() / "ssl_cert.pem");
    }
    // Replaces each DRIVE and then each BIN in a copy of the expected lines.
    auto errors = c.errors;
    for (auto& e : errors) {
        for (const auto& [name, value] : {std::pair{std::string("DRIVE"), drive().string()},
                                          std::pair{std::string("BIN"), bin().string()}}) {
            for (auto at = e.find(name); at != std::string::npos; at = e.find(name)) {
                e.replace(at, name.size(), value);
            }
        }
    }
    const auto result = run({c.action});
    // Each failure ends with exit code 1.
    EXPECT_EQ(result.exit_code, 1);
    std::string printed;
    // Splits standard error into lines, each with its '\n', and drops every line that starts with
    // '['; only the printed messages are compared.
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
    // Only here does the profile still exist; in the other rows the drive or home was removed with
    // it.
    if (c.setup == "no certificate") {
        EXPECT_EQ(orvi::test::read_file(profile() / "cert_override.txt"), header + older);
    }
}

// Each row lists its error lines in print order: the cause, then what could not be done, then the
// action's failure line.
const failure_case failure_cases[] = {
    {"install_no_drive", "--install-firefox", "no drive",
     {"Error obtaining the system drive: 'DRIVE/' does not exist.", "Cannot obtain Firefox profile directories.",
      "Certificate is not installed to every Firefox profile's certificate override database."}},
    {"uninstall_no_users_root", "--uninstall-firefox", "no home",
     {"User directories root \"DRIVE/home\" does not exist.", "Cannot obtain Firefox profile directories.",
      "Certificate is not uninstalled from every Firefox profile's certificate override database."}},
    {"install_no_certificate_beside_the_program", "--install-firefox", "no certificate",
     {"Certificate \"BIN/ssl_cert.pem\" does not exist.", "Cannot generate certificate override entry.",
      "Certificate is not installed to every Firefox profile's certificate override database."}},
};

// Tests are named by their rows' names, which gtest needs to be unique and made only of letters,
// digits and '_'.
INSTANTIATE_TEST_SUITE_P(cases, firefox_failure, ::testing::ValuesIn(failure_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A certificate of its own, not the one the utility generated.
void make_other_certificate(const fs::path& pem)
{
    // Writes a self-signed certificate with subject CN=other, valid for one day, with its key
    // saved as other_key.pem in the same folder. Callers wrap it in ASSERT_NO_FATAL_FAILURE so
    // that a failed openssl run stops the test.
    orvi::test::program_options options;
    options.arguments = {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=other",
                         "-days", "1", "-keyout", (pem.parent_path() / "other_key.pem").string(), "-out", pem.string()};
    ASSERT_EQ(orvi::test::run_program(options).exit_code, 0);
}

// One row of certificate_source: what the working folder and the program's folder hold at
// ssl_cert.pem, and how the install must end.
struct source_case {
    const char* name;
    const char* working_folder; // what the working folder holds at ssl_cert.pem
    const char* beside;         // what is beside the program at ssl_cert.pem
    // For the install: its error lines (BIN stands for the program's folder);
    // none: it succeeds with the entry of the certificate beside the program.
    std::vector<std::string> install_errors;
};

void PrintTo(const source_case& c, std::ostream* out)
{
    *out << c.name;
}

// Runs the fixture once per row of source_cases; place() puts each kind of file before the run.
class certificate_source : public firefox, public ::testing::WithParamInterface<source_case> {
protected:
    // Puts what at at: "generated" keeps the certificate the utility wrote,
    // "nothing" leaves none.
    void place(const char* what, const fs::path& at)
    {
        const std::string kind = what;
        // The certificate from SetUp is left as it is.
        if (kind == "generated") {
            return;
        }
        // Clears the place first, so that mkfifo and create_symlink do not fail on an existing
        // file. For "nothing", removing is all there is to do.
        fs::remove(at);
        if (kind == "other certificate") {
            ASSERT_NO_FATAL_FAILURE(make_other_certificate(at));
        } else if (kind == "FIFO") {
            ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
        } else if (kind == "link to another certificate") {
            // The link's target is a valid certificate, so a refusal can come only from the link
            // itself.
            ASSERT_NO_FATAL_FAILURE(make_other_certificate(root_ / "elsewhere.pem"));
            fs::create_symlink(root_ / "elsewhere.pem", at);
        }
    }
};

// The certificate is the one beside the program, the one velmod serves,
// whatever the working folder holds; opening it neither blocks on a FIFO nor
// follows a link. Uninstalling needs no certificate.
TEST_P(certificate_source, install_uses_only_the_certificate_beside_the_program)
{
    const auto& c = GetParam();
    // The working folder is prepared before the program's folder.
    ASSERT_NO_FATAL_FAILURE(place(c.working_folder, work() / "ssl_cert.pem"));
    ASSERT_NO_FATAL_FAILURE(place(c.beside, bin() / "ssl_cert.pem"));
    // The entry is computed only when the install must succeed; in the other rows it is never
    // compared.
    const std::string generated = c.install_errors.empty() ? override_entry_of(bin() / "ssl_cert.pem") : "";
    const fs::path file = profile() / "cert_override.txt";
    fs::create_directories(profile());
    // other and older are there before the run, so the test can see older replaced or kept.
    orvi::test::write_file(file, header + other + older);

    const auto installed = run({"--install-firefox"});
    std::string errors;
    for (auto e : c.install_errors) {
        for (auto at = e.find("BIN"); at != std::string::npos; at = e.find("BIN")) {
            // 3 is the length of "BIN".
            e.replace(at, 3, bin().string());
        }
        errors += e + "\n";
    }
    if (c.install_errors.empty()) {
        EXPECT_EQ(installed.exit_code, 0);
        EXPECT_EQ(installed.err, "");
        // older is replaced by the entry of the certificate beside the program, never by one from
        // the working folder.
        EXPECT_EQ(orvi::test::read_file(file), header + other + generated);
    } else {
        EXPECT_EQ(installed.exit_code, 1);
        // Standard error must be exactly the row's lines plus the action's failure line, and the
        // file must be unchanged.
        EXPECT_EQ(installed.err, errors + "Certificate is not installed to every Firefox profile's certificate "
                                          "override database.\n");
        EXPECT_EQ(orvi::test::read_file(file), header + other + older);
    }

    // Uninstalling needs no certificate: it succeeds in every row and removes older even where the
    // install left it, leaving header + other.
    const auto uninstalled = run({"--uninstall-firefox"});
    EXPECT_EQ(uninstalled.exit_code, 0);
    EXPECT_EQ(uninstalled.err, "");
    EXPECT_EQ(orvi::test::read_file(file), header + other);
}

// Every row that puts another certificate in the working folder expects an install that fails or
// uses the certificate beside the program instead.
const source_case source_cases[] = {
    {"other_certificate_in_the_working_folder", "other certificate", "generated", {}},
    {"fifo_in_the_working_folder", "FIFO", "generated", {}},
    {"no_certificate_beside_the_program", "other certificate", "nothing",
     {"Certificate \"BIN/ssl_cert.pem\" does not exist.", "Cannot generate certificate override entry."}},
    {"fifo_beside_the_program", "other certificate", "FIFO",
     {"Certificate \"BIN/ssl_cert.pem\" is not a file that only administrators can change (it is not a regular "
      "file: a FIFO, a device or a folder).",
      "Cannot generate certificate override entry."}},
    {"link_beside_the_program", "other certificate", "link to another certificate",
     {"Certificate \"BIN/ssl_cert.pem\" is not a file that only administrators can change (it is a link).",
      "Cannot generate certificate override entry."}},
};

INSTANTIATE_TEST_SUITE_P(cases, certificate_source, ::testing::ValuesIn(source_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace utility_test
