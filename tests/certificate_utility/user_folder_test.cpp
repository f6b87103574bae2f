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

const std::string header =
    "# PSM Certificate Override Settings file\n"
    "# This is a generated file!  Do not edit.\n";
const std::string other = "example.org:443\tOID.2.16.840.1.101.3.4.2.1\tAA:BB\tU\tA===\n";
const std::string older = "localhost:9250\tOID.2.16.840.1.101.3.4.2.1\t00:11\tU\tA===\n";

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
        fs::copy_file(bin() / "ssl_cert.pem", work() / "ssl_cert.pem");
        entry_ = override_entry_of(work() / "ssl_cert.pem");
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
    const fs::path started = root_ / "racing";
    ASSERT_EQ(::chmod(root_.c_str(), 0777), 0); // the helper says it runs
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

// A folder on the way to the profiles that is a link is not followed either.
TEST_F(user_folder, link_on_the_way_to_the_profiles_is_not_followed)
{
    fs::create_directories(secret_folder() / "firefox" / "p");
    orvi::test::write_file(secret_folder() / "firefox" / "p" / "cert_override.txt", header + older);
    fs::create_directories(home());
    fs::create_symlink(secret_folder(), home() / ".mozilla");
    ASSERT_NO_FATAL_FAILURE(give_home_to_user());
    const auto result = run({"--uninstall-firefox"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out.find("Found Firefox profile"), std::string::npos) << result.out;
    EXPECT_EQ(orvi::test::read_file(secret_folder() / "firefox" / "p" / "cert_override.txt"), header + older);
}

// A file that is rewritten keeps its owner and mode; a new one is the
// profile owner's alone, whatever the umask.
TEST_F(user_folder, rewritten_file_keeps_its_owner_and_mode)
{
    struct owner_case {
        const char* name;
        std::string before; // empty: no file
        mode_t mode;
        const char* message;
        std::string after; // followed by the entry
        mode_t mode_after;
    };
    const owner_case cases[] = {
        {"updated private file", header + other + older, 0600, "Updating ", header + other, 0600},
        {"updated group-readable file", header + other + older, 0640, "Updating ", header + other, 0640},
        {"created file", "", 0, "Creating ", header, 0600},
        {"file removed and created again", header + older, 0644, "Removing ", header, 0600},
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
        const mode_t previous = ::umask(000);
        const auto result = run({"--install-firefox"});
        ::umask(previous);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_NE(result.out.find(c.message + quoted(file)), std::string::npos) << result.out;
        EXPECT_EQ(orvi::test::read_file(file), c.after + entry_);
        const auto status = status_of(file);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_uid, user_id);
        EXPECT_EQ(status.st_gid, group_id);
        EXPECT_EQ(status.st_mode & 07777, c.mode_after);
        EXPECT_EQ(std::distance(fs::directory_iterator(profile()), fs::directory_iterator()), 1) << "a stray file";
    }
}

// A file over 1 MiB is left as it is, with a line saying why.
TEST_F(user_folder, file_over_the_size_bound_is_left_unchanged)
{
    const std::size_t mib = 1024 * 1024;
    struct size_case {
        const char* name;
        std::size_t size;
        bool changed;
    };
    for (const auto& c : {size_case{"exactly 1 MiB", mib, true}, size_case{"one byte more", mib + 1, false},
                          size_case{"16 MiB", 16 * mib, false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home());
        fs::create_directories(profile());
        const fs::path file = profile() / "cert_override.txt";
        const std::string start = header + older + other;
        const std::string text = start + std::string(c.size - start.size() - 1, 'x') + "\n";
        orvi::test::write_file(file, text);
        ASSERT_NO_FATAL_FAILURE(give_home_to_user());
        // Uninstalling first keeps an accepted file within the bound.
        for (const auto* action : {"--uninstall-firefox", "--install-firefox"}) {
            SCOPED_TRACE(action);
            const auto result = run({action});
            EXPECT_EQ(result.exit_code, 0);
            if (c.changed) {
                EXPECT_EQ(result.err, "");
                EXPECT_NE(orvi::test::read_file(file), text);
            } else {
                EXPECT_EQ(result.err, "Skipping " + quoted(file) + ": larger than 1 MiB.\n");
                EXPECT_EQ(orvi::test::read_file(file), text);
            }
        }
    }
}

// A folder's name cannot end a console line or forge one.
TEST_F(user_folder, control_characters_in_printed_paths_are_escaped)
{
    const std::string forged = "Certificate is installed to every Firefox profile's certificate override database.";
    const std::string name = "p\n" + forged + "\r\x1b[2K\t&\"";
    fs::create_directories(profile(name));
    ASSERT_NO_FATAL_FAILURE(give_home_to_user());
    const auto result = run({"--install-firefox"});
    EXPECT_EQ(result.exit_code, 0);
    const std::string shown = profiles().string() + "/p\\n" + forged + "\\r\\x1b[2K\\x09&&&\"";
    const std::string file = "\"" + shown + "/cert_override.txt\"";
    EXPECT_EQ(result.out, "Welcome to the ORVI VPN Client certificate utility!\n\n"
                          "Installing certificate to every Firefox profile's certificate override database...\n"
                          "Found Firefox profile \"" + shown + "\".\n"
                          "Creating " + file + "...\n"
                          "Patching " + file + "...\n" +
                          forged + "\n");
    EXPECT_EQ(orvi::test::read_file(profile(name) / "cert_override.txt"), header + entry_);
}

} // namespace
} // namespace utility_test
