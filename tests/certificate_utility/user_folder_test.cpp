// The Firefox actions run as root in folders that an unprivileged user owns
// and changes while they run: no link is followed, a rewritten file keeps its
// owner and mode, a large file is left alone.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/certificate_utility/utility_fixture.hpp"

namespace utility_test {
namespace {

constexpr uid_t user_id = 65534; // nobody
constexpr gid_t group_id = 65534; // nogroup
constexpr uid_t other_id = 1; // daemon
constexpr gid_t other_group_id = 1; // daemon

struct stat status_of(const fs::path& path)
{
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

class user_folder : public utility {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::geteuid(), 0u) << "the utility runs as root";
        utility::SetUp();
        ASSERT_EQ(run({"--generate"}).exit_code, 0);
        entry_ = override_entry_of(bin() / "ssl_cert.pem");
        // A root-only file in a root-only folder: what an attack aims at.
        fs::create_directories(secret_folder());
        ::chmod(secret_folder().c_str(), 0700);
        orvi::test::write_file(secret(), "root only\n");
        ::chmod(secret().c_str(), 0600);
    }

    fs::path home() const { return drive() / "home" / "mallory"; }
    fs::path profiles() const { return home() / ".mozilla" / "firefox"; }
    fs::path profile(const std::string& name = "p") const { return profiles() / name; }
    fs::path secret_folder() const { return root_ / "secret"; }
    fs::path secret() const { return secret_folder() / "cert_override.txt"; }

    // Everything in the user's folder becomes the user's.
    void give_home_to_user() const
    {
        ASSERT_EQ(::lchown(home().c_str(), user_id, group_id), 0);
        for (fs::recursive_directory_iterator it(home()), end; it != end; ++it) {
            ASSERT_EQ(::lchown(it->path().c_str(), user_id, group_id), 0) << it->path();
        }
    }

    std::string entry_;
};

// A user who re-creates the old temporary name as a link to a root-only file,
// over and over while the utility runs, gets nothing written there.
TEST_F(user_folder, link_raced_in_at_the_temporary_name_is_never_written_through)
{
    constexpr int profile_count = 40;
    for (int i = 0; i < profile_count; ++i) {
        fs::create_directories(profile("p" + std::to_string(i)));
        orvi::test::write_file(profile("p" + std::to_string(i)) / "cert_override.txt", header + other + older);
    }
    ASSERT_NO_FATAL_FAILURE(give_home_to_user());
    // Where the helper says it runs: a folder of its own, off the way to the program.
    const fs::path started = root_ / "signal" / "racing";
    fs::create_directory(root_ / "signal");
    ASSERT_EQ(::chmod((root_ / "signal").c_str(), 0777), 0);
    orvi::test::program_options helper;
    helper.arguments = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                        "touch '" + started.string() + "'; while :; do for p in '" + profiles().string() +
                            "'/*; do ln -sfn '" + secret().string() + "' \"$p/cert_override_tmp.txt\"; done; done"};
    orvi::test::background_program racer(helper);
    ASSERT_TRUE(racer.started());
    for (int i = 0; i < 500 && !fs::exists(started); ++i) {
        ::usleep(10000);
    }
    ASSERT_TRUE(fs::exists(started));

    const auto installed = run({"--install-firefox"});
    const auto uninstalled = run({"--uninstall-firefox"});
    racer.stop();
    EXPECT_EQ(installed.exit_code, 0) << installed.err;
    EXPECT_EQ(uninstalled.exit_code, 0) << uninstalled.err;
    EXPECT_EQ(orvi::test::read_file(secret()), "root only\n");
    EXPECT_EQ(status_of(secret()).st_mode & 07777, 0600u);
    for (int i = 0; i < profile_count; ++i) {
        const fs::path file = profile("p" + std::to_string(i)) / "cert_override.txt";
        EXPECT_EQ(orvi::test::read_file(file), header + other) << file;
        EXPECT_EQ(status_of(file).st_uid, user_id) << file;
    }
}

// A profile that is a link to a root-only folder is not a profile.
TEST_F(user_folder, profile_folder_that_is_a_link_is_left_alone)
{
    orvi::test::write_file(secret(), header + older);
    fs::create_directories(profiles());
    fs::create_symlink(secret_folder(), profile());
    ASSERT_NO_FATAL_FAILURE(give_home_to_user());
    for (const auto* action : {"--uninstall-firefox", "--install-firefox"}) {
        SCOPED_TRACE(action);
        const auto result = run({action});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "Skipping " + quoted(profile()) + ": a link.\n");
        EXPECT_EQ(result.out.find("Found Firefox profile"), std::string::npos) << result.out;
        EXPECT_EQ(orvi::test::read_file(secret()), header + older);
        EXPECT_EQ(std::distance(fs::directory_iterator(secret_folder()), fs::directory_iterator()), 1);
    }
}

// A folder on the way to the profiles that is a link is not followed either,
// and is named in a line.
TEST_F(user_folder, link_on_the_way_to_the_profiles_is_not_followed)
{
    struct way_case {
        const char* name;
        fs::path link;   // below the user's folder, a link to the secret folder
        fs::path target; // the profiles folder, as the link would reach it
    };
    const way_case cases[] = {
        {".mozilla", ".mozilla", secret_folder() / "firefox"},
        {"firefox", fs::path(".mozilla") / "firefox", secret_folder()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home());
        fs::remove_all(secret_folder() / "firefox");
        fs::remove_all(secret_folder() / "p");
        fs::create_directories(c.target / "p");
        orvi::test::write_file(c.target / "p" / "cert_override.txt", header + older);
        fs::create_directories((home() / c.link).parent_path());
        fs::create_symlink(secret_folder(), home() / c.link);
        ASSERT_NO_FATAL_FAILURE(give_home_to_user());
        for (const auto* action : {"--uninstall-firefox", "--install-firefox"}) {
            SCOPED_TRACE(action);
            const auto result = run({action});
            EXPECT_EQ(result.exit_code, 0);
            EXPECT_EQ(result.err, "Skipping " + quoted(home() / c.link) + ": a link.\n");
            EXPECT_EQ(result.out.find("Found Firefox profile"), std::string::npos) << result.out;
            EXPECT_EQ(orvi::test::read_file(c.target / "p" / "cert_override.txt"), header + older);
        }
    }
}

// A file that is rewritten keeps its owner, group and mode, the file that the
// utility made itself too; a new one is the profile owner's alone, whatever
// the umask.
TEST_F(user_folder, rewritten_file_keeps_its_owner_and_mode)
{
    struct owner_case {
        const char* name;
        std::string before; // empty: no file
        mode_t mode;
        gid_t group;
        const char* message;
        std::string after; // followed by the entry
        mode_t mode_after;
    };
    const owner_case cases[] = {
        {"updated private file", header + other + older, 0600, group_id, "Updating ", header + other, 0600},
        {"updated group-readable file", header + other + older, 0640, other_group_id, "Updating ", header + other,
         0640},
        {"created file", "", 0, group_id, "Creating ", header, 0600},
        {"file of the utility's own entry alone", header + older, 0644, group_id, "Updating ", header, 0644},
        {"group-readable file of the utility's own entry alone", header + older, 0640, other_group_id, "Updating ",
         header, 0640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home());
        fs::create_directories(profile());
        const fs::path file = profile() / "cert_override.txt";
        if (!c.before.empty()) {
            orvi::test::write_file(file, c.before);
            ::chmod(file.c_str(), c.mode);
        }
        ASSERT_NO_FATAL_FAILURE(give_home_to_user());
        if (!c.before.empty()) {
            ASSERT_EQ(::lchown(file.c_str(), user_id, c.group), 0);
        }
        const mode_t previous = ::umask(000);
        const auto result = run({"--install-firefox"});
        ::umask(previous);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_NE(result.out.find(c.message + quoted(file)), std::string::npos) << result.out;
        EXPECT_EQ(orvi::test::read_file(file), c.after + entry_);
        const auto status = status_of(file);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_uid, user_id);
        EXPECT_EQ(status.st_gid, c.group);
        EXPECT_EQ(status.st_mode & 07777, c.mode_after);
        EXPECT_EQ(std::distance(fs::directory_iterator(profile()), fs::directory_iterator()), 1) << "a stray file";
    }
}

// A file over 1 MiB is left as it is, with a line saying why, and an
// installation never takes a file past 1 MiB, so that an uninstallation can
// always take the entry out again; one that cannot replace an older entry
// leaves it and fails.
TEST_F(user_folder, file_over_the_size_bound_is_left_unchanged)
{
    const std::size_t mib = 1024 * 1024;
    struct step {
        const char* action;
        const char* skipped; // the reason in the Skipping line; nullptr: the file is changed
        bool fails = false;  // the reason is in a Cannot patch line, and the action fails
    };
    struct size_case {
        const char* name;
        std::size_t size;
        bool with_entry; // the file holds an older entry
        std::vector<step> steps;
    };
    const char* too_large = "larger than 1 MiB";
    const char* too_large_with_entry = "larger than 1 MiB with the entry";
    const size_case cases[] = {
        {"exactly 1 MiB", mib, true, {{"--uninstall-firefox", nullptr}, {"--install-firefox", too_large_with_entry}}},
        {"room for the entry exactly", mib - entry_.size(), false,
         {{"--install-firefox", nullptr}, {"--uninstall-firefox", nullptr}, {"--install-firefox", nullptr}}},
        {"one byte short of room", mib - entry_.size() + 1, false, {{"--install-firefox", too_large_with_entry}}},
        // Its old entry is not taken out without the new one put in.
        {"just under 1 MiB with an older entry", mib - 1, true,
         {{"--install-firefox", "larger than 1 MiB with the entry; left unchanged", true},
          {"--uninstall-firefox", nullptr},
          {"--install-firefox", too_large_with_entry}}},
        {"one byte more", mib + 1, true, {{"--uninstall-firefox", too_large}, {"--install-firefox", too_large}}},
        {"16 MiB", 16 * mib, true, {{"--uninstall-firefox", too_large}, {"--install-firefox", too_large}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home());
        fs::create_directories(profile());
        const fs::path file = profile() / "cert_override.txt";
        const std::string start = header + (c.with_entry ? older : "") + other;
        std::string text = start + std::string(c.size - start.size() - 1, 'x') + "\n";
        orvi::test::write_file(file, text);
        ASSERT_NO_FATAL_FAILURE(give_home_to_user());
        for (const auto& s : c.steps) {
            SCOPED_TRACE(s.action);
            const auto result = run({s.action});
            EXPECT_EQ(result.exit_code, s.fails ? 1 : 0);
            const std::string now = orvi::test::read_file(file);
            if (s.skipped == nullptr) {
                EXPECT_EQ(result.err, "");
                EXPECT_NE(now, text);
                EXPECT_LE(now.size(), mib);
            } else if (s.fails) {
                EXPECT_EQ(result.err, "Cannot patch " + quoted(file) + ": " + s.skipped +
                                          ".\nFirefox profiles changed: 0, failed: 1.\n"
                                          "Certificate is not installed to every Firefox profile's certificate "
                                          "override database.\n");
                EXPECT_EQ(now, text);
            } else {
                EXPECT_EQ(result.err, "Skipping " + quoted(file) + ": " + s.skipped + ".\n");
                EXPECT_EQ(now, text);
            }
            text = now;
        }
    }
}

// A folder's name can neither end a console line, nor forge one, nor
// reorder what is shown: control characters, bytes that are not UTF-8 and the
// bidirectional controls are escaped.
TEST_F(user_folder, control_characters_in_printed_paths_are_escaped)
{
    const std::string forged = "Certificate is installed to every Firefox profile's certificate override database.";
    struct name_case {
        const char* name;
        std::string folder;
        std::string shown;
    };
    const name_case cases[] = {
        {"line ends and a terminal escape", "p\n" + forged + "\r\x1b[2K\t&\"",
         "p\\n" + forged + "\\r\\x1b[2K\\x09&&&\""},
        {"raw C1 control", "p\x9b" "2J", "p\\x9b2J"},
        {"right-to-left override", "p\xe2\x80\xae" "txt.exe", "p\\xe2\\x80\\xaetxt.exe"},
        {"not UTF-8", "p\xff\xfe\xc0\x8a", "p\\xff\\xfe\\xc0\\x8a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home());
        fs::create_directories(profile(c.folder));
        ASSERT_NO_FATAL_FAILURE(give_home_to_user());
        const auto result = run({"--install-firefox"});
        EXPECT_EQ(result.exit_code, 0);
        const std::string shown = profiles().string() + "/" + c.shown;
        const std::string file = "\"" + shown + "/cert_override.txt\"";
        EXPECT_EQ(result.out, "Welcome to the ORVI VPN Client certificate utility!\n\n"
                              "Installing certificate to every Firefox profile's certificate override database...\n"
                              "Found Firefox profile \"" + shown + "\".\n"
                              "Creating " + file + "...\n"
                              "Patching " + file + "...\n" +
                              forged + "\n");
        EXPECT_EQ(orvi::test::read_file(profile(c.folder) / "cert_override.txt"), header + entry_);
    }
}

// A rewritten file never carries the setuid, setgid or sticky bit, and a file
// that belongs to someone other than the profile folder's owner is left alone.
TEST_F(user_folder, setuid_bits_and_other_owners_are_never_passed_on)
{
    struct bits_case {
        const char* name;
        uid_t owner;
        mode_t mode;
        bool skipped;
        mode_t mode_after;
    };
    const bits_case cases[] = {
        {"own setuid file", user_id, 04755, false, 0755},
        {"own setgid and sticky file", user_id, 03770, false, 0770},
        {"other user's setuid file", other_id, 04755, true, 04755},
        {"root's file", 0, 0644, true, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home());
        fs::create_directories(profile());
        const fs::path file = profile() / "cert_override.txt";
        orvi::test::write_file(file, header + other + older);
        ASSERT_NO_FATAL_FAILURE(give_home_to_user());
        ASSERT_EQ(::lchown(file.c_str(), c.owner, group_id), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        for (const auto* action : {"--install-firefox", "--uninstall-firefox"}) {
            SCOPED_TRACE(action);
            const auto result = run({action});
            EXPECT_EQ(result.exit_code, 0);
            const auto status = status_of(file);
            EXPECT_EQ(status.st_uid, c.owner);
            EXPECT_EQ(status.st_mode & 07777, c.mode_after);
            if (c.skipped) {
                EXPECT_EQ(result.err,
                          "Skipping " + quoted(file) + ": not owned by the profile folder's owner.\n");
                EXPECT_EQ(orvi::test::read_file(file), header + other + older);
            } else {
                EXPECT_EQ(result.err, "");
            }
        }
    }
}

// Another user's setuid file swapped in at the name while the utility works
// is either left alone or replaced by a file with the owner and rights of the
// file that was read: never one with the swapped-in file's owner or bits.
TEST_F(user_folder, setuid_file_swapped_in_is_never_given_its_bits_or_owner)
{
    constexpr int profile_count = 40;
    constexpr int rounds = 5;
    const std::string planted = "planted\n";
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(home());
        for (int i = 0; i < profile_count; ++i) {
            const fs::path p = profile("p" + std::to_string(i));
            fs::create_directories(p);
            orvi::test::write_file(p / "cert_override.txt", header + other + older);
        }
        ASSERT_NO_FATAL_FAILURE(give_home_to_user());
        for (int i = 0; i < profile_count; ++i) {
            const fs::path p = profile("p" + std::to_string(i));
            ASSERT_EQ(::chmod((p / "cert_override.txt").c_str(), 04750), 0);
            // Another user's setuid program, ready to take the name.
            orvi::test::write_file(p / "planted", planted);
            ASSERT_EQ(::lchown((p / "planted").c_str(), other_id, group_id), 0);
            ASSERT_EQ(::chmod((p / "planted").c_str(), 04755), 0);
        }
        orvi::test::program_options swapper;
        swapper.arguments = {"/bin/sh", "-c",
                             "for p in '" + profiles().string() +
                                 "'/*; do mv \"$p/planted\" \"$p/cert_override.txt\"; done"};
        orvi::test::background_program racer(swapper);
        ASSERT_TRUE(racer.started());
        const auto result = run({round % 2 == 0 ? "--install-firefox" : "--uninstall-firefox"});
        racer.stop();
        EXPECT_EQ(result.exit_code, 0) << result.err;
        for (int i = 0; i < profile_count; ++i) {
            const fs::path file = profile("p" + std::to_string(i)) / "cert_override.txt";
            SCOPED_TRACE(file.string());
            const auto status = status_of(file);
            if (orvi::test::read_file(file) == planted) {
                EXPECT_EQ(status.st_uid, other_id);
                EXPECT_EQ(status.st_mode & 07777, 04755u);
            } else {
                EXPECT_EQ(status.st_uid, user_id);
                EXPECT_EQ(status.st_mode & 07000, 0u);
            }
        }
    }
}

// A write that fails fails the profile: its line with the reason, the count
// of changed and failed profiles, the action's failure line and exit code 1.
// The other profiles are still done.
TEST_F(user_folder, profile_that_cannot_be_written_fails_the_action)
{
    struct read_only_case {
        const char* name;
        const char* action;
        std::string before; // empty: no file
        std::vector<std::string> messages; // for the read-only profile, before the failure
        std::string failure; // "Cannot ..." with the reason
    };
    const std::string reason = ": Read-only file system.";
    const read_only_case cases[] = {
        {"install creating", "--install-firefox", "", {"Creating ", "Patching "},
         "Cannot patch FILE: creating a temporary file" + reason},
        {"install updating", "--install-firefox", header + other + older, {"Updating ", "Patching "},
         "Cannot patch FILE: creating a temporary file" + reason},
        {"uninstall removing", "--uninstall-firefox", header + older, {"Removing "}, "Cannot remove FILE" + reason},
        {"uninstall updating", "--uninstall-firefox", header + other + older, {"Updating "},
         "Cannot update FILE: creating a temporary file" + reason},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home());
        for (const auto* name : {"a", "b"}) {
            fs::create_directories(profile(name));
            if (!c.before.empty()) {
                orvi::test::write_file(profile(name) / "cert_override.txt", c.before);
            }
        }
        ASSERT_NO_FATAL_FAILURE(give_home_to_user());
        // Profile a is on a read-only mount that only the utility sees.
        const std::string a = profile("a").string();
        wrapper_ = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                    "mount --bind '" + a + "' '" + a + "' && mount -o remount,ro,bind '" + a + "' '" + a +
                        "' && exec \"$@\"",
                    "sh"};
        const auto result = run({c.action});
        wrapper_.clear();
        const bool install = std::string(c.action) == "--install-firefox";
        const fs::path file = profile("a") / "cert_override.txt";
        std::string failure = c.failure;
        failure.replace(failure.find("FILE"), 4, quoted(file));
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, failure + "\nFirefox profiles changed: 1, failed: 1.\n" +
                                  (install ? "Certificate is not installed to every Firefox profile's certificate "
                                             "override database.\n"
                                           : "Certificate is not uninstalled from every Firefox profile's "
                                             "certificate override database.\n"));
        for (const auto& m : c.messages) {
            EXPECT_NE(result.out.find(m + quoted(file)), std::string::npos) << result.out;
        }
        if (c.before.empty()) {
            EXPECT_FALSE(fs::exists(file));
        } else {
            EXPECT_EQ(orvi::test::read_file(file), c.before);
        }
        const fs::path done = profile("b") / "cert_override.txt";
        EXPECT_TRUE(!fs::exists(done) || orvi::test::read_file(done) != c.before) << "profile b not done";
        EXPECT_EQ(std::distance(fs::directory_iterator(profile("a")), fs::directory_iterator()),
                  c.before.empty() ? 0 : 1);
    }
}

} // namespace
} // namespace utility_test
