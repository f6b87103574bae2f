/*
 * Checks own_folder, which takes a folder once and then works on the entries inside it. Each
 * fixture test takes a 0700 folder under the test's program data and plants entries in it, or in a
 * sibling "outside" folder, with plain POSIX calls. It then checks what held reports and does, and
 * what the disk holds afterwards. held is taken before most entries exist, so these tests also
 * show that it looks at the folder's current contents on each call. The last test checks only the
 * static temporary-name functions and needs no fixture.
 */
#include "shared/platform/own_folder.hpp"

#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/program_data.hpp"

namespace {

namespace fs = boost::filesystem;
using orvi::platform::entry_kind;
using orvi::platform::own_folder;

// The owner that the "another user's file" case gives a file with chown; such a file must then not
// count as the service's own.
constexpr uid_t someone_else = 65534;

// The program_data_test base provides program_data_, whose path() is the root under which each
// test's folders are made.
class own_folder_test : public orvi::test::program_data_test {
protected:
    void SetUp() override
    {
        fs::create_directories(folder());
        // The folder is made owner-only before take() is called.
        fs::permissions(folder(), fs::perms(0700));
        fs::create_directories(outside());
    }

    fs::path folder() const { return program_data_.path() / "held"; }
    // A sibling of folder() rather than a child of it, so files planted here are never entries of
    // held; hard links and symlinks reach into it from inside.
    fs::path outside() const { return program_data_.path() / "outside"; }

    own_folder take() const
    {
        // take() reports failure only through ec; EXPECT lets the test go on with whatever object
        // take returned.
        boost::system::error_code ec;
        auto taken = own_folder::take(folder(), ec);
        EXPECT_FALSE(ec) << ec.message();
        return taken;
    }
};

// Only a plain file with one name, owned by the service's account and
// changed by no one else, is the service's own; an entry is looked at, never
// followed or opened.
TEST_F(own_folder_test, only_a_plain_file_with_one_name_of_the_services_own_is_its_own)
{
    // Each case plants one entry named "entry" and gives the kind and own flag expected back from
    // entry(), entries() and read().
    struct entry_case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        entry_kind kind;
        bool own;
    };
    const auto file = [](mode_t mode) {
        return [mode](const fs::path& at) {
            orvi::test::write_file(at, "text");
            ASSERT_EQ(::chmod(at.c_str(), mode), 0);
        };
    };
    // Example: "a file its group may change" is written with mode 0620. The group write bit makes
    // own false while the kind stays file, so read returns refused and text stays "".
    const std::vector<entry_case> cases = {
        {"a file of 0600", file(0600), entry_kind::file, true},
        {"a file others may read", file(0644), entry_kind::file, true},
        {"a file others may change", file(0666), entry_kind::file, false},
        {"a file its group may change", file(0620), entry_kind::file, false},
        {"another user's file",
         [&](const fs::path& at) {
             file(0600)(at);
             ASSERT_EQ(::chown(at.c_str(), someone_else, static_cast<gid_t>(-1)), 0);
         },
         entry_kind::file, false},
        {"a hard link to a file outside",
         [&](const fs::path& at) {
             // Although this file is 0600 and ours, the hard link gives it a second name, so it is
             // reported as entry_kind::other and not as own.
             file(0600)(outside() / "linked");
             fs::create_hard_link(outside() / "linked", at);
         },
         entry_kind::other, false},
        {"a link to a file of ours",
         [&](const fs::path& at) {
             file(0600)(outside() / "target");
             // The target is a 0600 file of ours, yet the entry is reported as a link and is
             // neither read nor followed.
             fs::create_symlink(outside() / "target", at);
         },
         entry_kind::link, false},
        {"a folder", [](const fs::path& at) { fs::create_directory(at); }, entry_kind::folder, false},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, entry_kind::other, false},
    };
    const auto held = take();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto at = folder() / "entry";
        // Clears the previous case's entry, so that the folder holds exactly one entry, as the
        // size check below needs.
        fs::remove_all(at);
        c.plant(at);
        const auto entry = held.entry("entry");
        EXPECT_EQ(entry.kind, c.kind);
        EXPECT_EQ(entry.own, c.own);
        ASSERT_EQ(held.entries().size(), 1u);
        EXPECT_EQ(held.entries().front().own, c.own);
        std::string text;
        boost::system::error_code ec;
        EXPECT_EQ(held.read("entry", text, ec), c.own ? orvi::platform::file_read::read
                                                      : orvi::platform::file_read::refused);
        EXPECT_EQ(text, c.own ? "text" : "");
    }
    // A name with nothing behind it reports missing rather than failing.
    EXPECT_EQ(held.entry("none").kind, entry_kind::missing);
}

// The folder is reached through what was taken, never again by its path: once
// it is moved away and a link put in its place, a file is stored, renamed,
// read and removed in the folder taken, and nothing where the link leads.
TEST_F(own_folder_test, acts_in_the_folder_taken_after_a_link_took_its_place)
{
    // Taken while folder() is still the real folder; every later call must act on this folder even
    // after its path is changed.
    const auto held = take();
    orvi::test::write_file(folder() / "kept", "kept");
    orvi::test::write_file(outside() / "kept", "theirs");
    orvi::test::write_file(outside() / "stored", "theirs");
    EXPECT_TRUE(held.in_place());
    const auto moved = program_data_.path() / "moved";
    fs::rename(folder(), moved);
    // folder() now resolves to outside(), which holds its own "kept" and "stored" files as decoys.
    fs::create_directory_symlink(outside(), folder());
    // in_place turns false once the path no longer leads to the folder taken.
    EXPECT_FALSE(held.in_place());

    boost::system::error_code ec;
    // write_stage::none is the result this test expects when the replace succeeds.
    EXPECT_EQ(held.replace("stored", "new", ec), orvi::platform::write_stage::none) << ec.message();
    EXPECT_TRUE(held.rename("stored", "renamed", ec)) << ec.message();
    std::string text;
    EXPECT_EQ(held.read("renamed", text, ec), orvi::platform::file_read::read);
    EXPECT_EQ(text, "new");
    EXPECT_TRUE(held.remove("kept", ec)) << ec.message();

    EXPECT_EQ(orvi::test::read_file(moved / "renamed"), "new");
    EXPECT_FALSE(fs::exists(moved / "kept"));
    EXPECT_EQ(orvi::test::read_file(outside() / "kept"), "theirs");
    EXPECT_EQ(orvi::test::read_file(outside() / "stored"), "theirs");
    // Only the two decoys remain, each unchanged, so nothing was written, renamed or removed where
    // the link leads.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside()), fs::directory_iterator()), 2);
    // No temporary file is left, and what was stored is its owner's alone.
    EXPECT_EQ(std::distance(fs::directory_iterator(moved), fs::directory_iterator()), 1);
    struct stat status {};
    ASSERT_EQ(::lstat((moved / "renamed").c_str(), &status), 0);
    // The stored file is made 0600 whatever the process umask is.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// A removal takes the entry itself: a link and never what it names, never a
// folder; a rename never replaces what is there.
TEST_F(own_folder_test, removes_an_entry_itself_and_never_a_folder)
{
    struct remove_case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        bool removed;
    };
    const std::vector<remove_case> cases = {
        {"a file", [](const fs::path& at) { orvi::test::write_file(at, "x"); }, true},
        {"a link", [&](const fs::path& at) { fs::create_symlink(outside() / "target", at); }, true},
        {"a folder with a file in it",
         [](const fs::path& at) { orvi::test::write_file(at / "inside", "x"); }, false},
        {"nothing", [](const fs::path&) {}, false},
    };
    orvi::test::write_file(outside() / "target", "theirs");
    const auto held = take();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto at = folder() / "entry";
        fs::remove_all(at);
        c.plant(at);
        // symlink_status looks at the entry itself, so a link counts as present whether or not its
        // target exists.
        const bool there = fs::exists(fs::symlink_status(at));
        boost::system::error_code ec;
        EXPECT_EQ(held.remove("entry", ec), c.removed);
        // The entry is still present only when it was there and remove refused it, as in the
        // folder case.
        EXPECT_EQ(fs::exists(fs::symlink_status(at)), there && !c.removed);
        // The link's target is unchanged in every case, so removing a link never touches what it
        // names.
        EXPECT_EQ(orvi::test::read_file(outside() / "target"), "theirs");
    }
    orvi::test::write_file(folder() / "a", "a");
    orvi::test::write_file(folder() / "b", "b");
    boost::system::error_code ec;
    // rename refuses to replace an existing "b"; rename_over replaces it with "a"'s contents.
    EXPECT_FALSE(held.rename("a", "b", ec));
    EXPECT_EQ(orvi::test::read_file(folder() / "b"), "b");
    EXPECT_TRUE(held.rename_over("a", "b", ec)) << ec.message();
    EXPECT_EQ(orvi::test::read_file(folder() / "b"), "a");
}

// make_private changes a plain file with one name, nothing else: never the
// file another name shares.
TEST_F(own_folder_test, makes_private_only_a_plain_file_with_one_name)
{
    const auto held = take();
    orvi::test::write_file(folder() / "plain", "x");
    ASSERT_EQ(::chmod((folder() / "plain").c_str(), 0666), 0);
    orvi::test::write_file(outside() / "shared", "x");
    ASSERT_EQ(::chmod((outside() / "shared").c_str(), 0666), 0);
    // "linked" and outside's "shared" are two names of one file, so changing the mode through
    // either name would show on both.
    fs::create_hard_link(outside() / "shared", folder() / "linked");
    held.make_private("plain");
    held.make_private("linked");
    struct stat status {};
    ASSERT_EQ(::lstat((folder() / "plain").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat((outside() / "shared").c_str(), &status), 0);
    // The shared file keeps 0666, so make_private skipped the entry with two names while it still
    // changed "plain".
    EXPECT_EQ(status.st_mode & 07777, 0666u);
}

// is_temporary_name accepts only the exact form temporary_name makes: the base name, a dot, three
// dash-joined groups of four lower-case characters, then ".tmp".
TEST(own_folder, temporary_names_are_known_exactly)
{
    struct name_case {
        std::string entry;
        bool temporary;
    };
    // Each rejected name differs from the accepted form in one way: upper case, a group of three
    // or five, an underscore joining groups, a suffix after ".tmp", an "x" in place of the dot,
    // another base name, or no random part at all.
    const std::vector<name_case> cases = {
        {own_folder::temporary_name("configuration.json"), true},
        {"configuration.json.1a2b-3c4d-5e6f.tmp", true},
        {"configuration.json.1A2B-3c4d-5e6f.tmp", false},
        {"configuration.json.1a2b-3c4d-5e6.tmp", false},
        {"configuration.json.1a2b-3c4d-5e6fa.tmp", false},
        {"configuration.json.1a2b_3c4d-5e6f.tmp", false},
        {"configuration.json.1a2b-3c4d-5e6f.tmp2", false},
        {"configuration.jsonx1a2b-3c4d-5e6f.tmp", false},
        {"velmod_leftovers.txt.1a2b-3c4d-5e6f.tmp", false},
        {"configuration.json.tmp", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(own_folder::is_temporary_name(c.entry, "configuration.json"), c.temporary);
    }
}

} // namespace
