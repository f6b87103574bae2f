/*
 * Checks the data-folder routines under a temporary program-data tree, with several cases needing
 * root to change owners. secure_folder must leave a root-owned 0700 folder whatever stood there,
 * and report an error for links, files, FIFOs and missing parents. service_folder secures each
 * level of a chain and logs what it changed. read_service_file reads only a plain, unshared file
 * of ours, and folder_chain_fault names a folder on the path that others could change. Each test
 * runs a table of cases, clearing what the previous case left first.
 */
#include "shared/platform/data_folder.hpp"

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/program_data.hpp"

namespace {

namespace fs = boost::filesystem;
using orvi::platform::file_read;
using orvi::platform::folder_change;

// A uid other than root's, used to give folders and files a foreign owner; the chain test expects
// it printed as user 65534.
constexpr uid_t nobody = 65534;

// lstat reports a symlink as itself, not its target. A failed call is recorded as a test failure
// and returns a zeroed struct.
struct stat status_of(const fs::path& path)
{
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// Sets the umask for the lifetime of the object.
class scoped_umask {
public:
    // umask returns the mask it replaces, so keeping it here lets the destructor restore it when
    // each loop iteration's scope ends.
    explicit scoped_umask(mode_t mask) : previous_(::umask(mask)) {}
    ~scoped_umask() { ::umask(previous_); }

private:
    mode_t previous_;
};

class data_folder : public orvi::test::program_data_test {
protected:
    // All work happens under an ORVI folder inside the temporary program-data path.
    fs::path folder() const { return program_data_.path() / "ORVI"; }
};

TEST_F(data_folder, folder_is_ours_whatever_was_there)
{
    // Giving folders to another user, and checking that root owns them afterwards, needs root.
    ASSERT_EQ(::geteuid(), 0u) << "changing owners needs root";
    struct folder_case {
        const char* name;
        mode_t umask;
        std::function<void(const fs::path&)> prepare;
        folder_change change;
        mode_t mode;
    };
    // The folder is made 0700, then chmod sets the exact mode so the umask cannot trim it. The
    // owner is then set, and gid -1 leaves the group unchanged.
    const auto make = [](mode_t mode, uid_t owner) {
        return [mode, owner](const fs::path& path) {
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(path.c_str(), mode), 0);
            ASSERT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
        };
    };
    // Every row ends at 0700, so only the reported change tells the cases apart. For example, 0755
    // owned by root is made private but reported as none, while 0775 or another owner is reported
    // as tightened.
    const std::vector<folder_case> cases = {
        {"created under umask 000", 000, [](const fs::path&) {}, folder_change::created, 0700},
        {"created under umask 077", 077, [](const fs::path&) {}, folder_change::created, 0700},
        {"created under umask 0277", 0277, [](const fs::path&) {}, folder_change::created, 0700},
        {"world-writable", 022, make(0777, 0), folder_change::tightened, 0700},
        {"sticky and world-writable", 022, make(01777, 0), folder_change::tightened, 0700},
        {"group-writable", 022, make(0775, 0), folder_change::tightened, 0700},
        {"another user's", 022, make(0755, nobody), folder_change::tightened, 0700},
        {"an earlier version's, others list it: made private quietly", 022, make(0755, 0), folder_change::none, 0700},
        {"others may list it, read only", 022, make(0711, 0), folder_change::none, 0700},
        {"private one kept", 022, make(0700, 0), folder_change::none, 0700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        c.prepare(folder());
        // The mask is set after prepare, so it affects only secure_folder. The 0277 row would
        // strip owner write from a plain mkdir, yet the result must still be 0700.
        scoped_umask mask(c.umask);
        boost::system::error_code ec;
        EXPECT_EQ(orvi::platform::secure_folder(folder(), ec), c.change);
        EXPECT_FALSE(ec) << ec.message();
        const auto status = status_of(folder());
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, c.mode);
        // Root must own the result in every row, including the one that starts with another user's
        // folder.
        EXPECT_EQ(status.st_uid, 0u);
    }
}

// elsewhere is left at 0777. Because its mode is checked after each case, secure_folder must not
// have followed the link and changed the target.
TEST_F(data_folder, anything_but_a_folder_is_refused)
{
    const auto elsewhere = program_data_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0777), 0);
    struct refused_case {
        const char* name;
        std::function<void()> prepare;
    };
    const std::vector<refused_case> cases = {
        {"link to a folder", [&] { fs::create_directory_symlink(elsewhere, folder()); }},
        {"file", [&] { orvi::test::write_file(folder(), "x"); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(folder().c_str(), 0666), 0); }},
        {"missing parent", [&] { fs::remove_all(folder()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        c.prepare();
        // For the missing-parent row the target lies below ORVI, which prepare has just removed.
        const auto target = std::string(c.name) == "missing parent" ? folder() / "VPN Client" : folder();
        boost::system::error_code ec;
        orvi::platform::secure_folder(target, ec);
        EXPECT_TRUE(ec);
        // What the link points to is left alone.
        EXPECT_EQ(status_of(elsewhere).st_mode & 0777, 0777u);
    }
}

TEST_F(data_folder, service_folder_secures_every_level_and_warns)
{
    // Only ORVI is made 0777; VPN Client keeps its default mode. The expected log names ORVI
    // alone, so tightening a folder that others could merely read is quiet.
    fs::create_directories(folder() / "VPN Client");
    ASSERT_EQ(::chmod(folder().c_str(), 0777), 0);
    orvi::test::log_capture log;
    // The list runs from the top folder down. The second argument is the tag that prefixes each
    // log line, as the expected texts show.
    const auto logs = orvi::platform::service_folder({"ORVI", "VPN Client", "Logs"}, "logger");
    EXPECT_EQ(logs, folder() / "VPN Client" / "Logs");
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"[logger] folder '" + folder().string()
                                                       + "' could be changed by others; its rights were tightened"}));
    for (const auto& level : {folder(), folder() / "VPN Client", logs}) {
        EXPECT_EQ(status_of(level).st_mode & 07777, 0700u) << level;
    }

    // A link in the way is an error, and nothing below it is made.
    fs::remove_all(folder());
    fs::create_directories(program_data_.path() / "elsewhere");
    // ORVI is now a link to a real folder, so the chain must stop at the first level with an empty
    // path and a logged error.
    fs::create_directory_symlink(program_data_.path() / "elsewhere", folder());
    log.clear();
    EXPECT_TRUE(orvi::platform::service_folder({"ORVI", "VPN Client"}, "configuration").empty());
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"[configuration] folder '" + folder().string()
                                                       + "' cannot be made safe: Not a directory"}));
    // Proves nothing was created through the link inside its target.
    EXPECT_FALSE(fs::exists(program_data_.path() / "elsewhere" / "VPN Client"));
}

TEST_F(data_folder, only_a_regular_file_of_ours_is_read)
{
    fs::create_directories(folder());
    const auto file = folder() / "configuration.json";
    const auto target = folder() / "target.json";
    orvi::test::write_file(target, "{}");
    struct read_case {
        const char* name;
        std::function<void()> prepare;
        file_read outcome;
    };
    // Only the first row is read. A hard link is refused because the file also has another name,
    // and a link to /dev/zero is refused rather than followed into a device.
    const std::vector<read_case> cases = {
        {"regular file", [&] { orvi::test::write_file(file, "{\"a\":\"b\"}"); }, file_read::read},
        {"missing", [] {}, file_read::missing},
        {"link to a regular file", [&] { fs::create_symlink(target, file); }, file_read::refused},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, file_read::refused},
        {"folder", [&] { fs::create_directory(file); }, file_read::refused},
        {"link to a device", [&] { fs::create_symlink("/dev/zero", file); }, file_read::refused},
        {"another user's file",
         [&] {
             orvi::test::write_file(file, "{}");
             ASSERT_EQ(::chown(file.c_str(), nobody, static_cast<gid_t>(-1)), 0);
         },
         file_read::refused},
        {"writable by others",
         [&] {
             orvi::test::write_file(file, "{}");
             ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
         },
         file_read::refused},
        {"a file with another name", [&] { fs::create_hard_link(target, file); }, file_read::refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file);
        c.prepare();
        // Starting non-empty proves the text is cleared on every outcome other than read.
        std::string text = "left over";
        boost::system::error_code ec;
        // A FIFO without a writer must not block.
        alarm(10);
        EXPECT_EQ(orvi::platform::read_service_file(file, text, ec), c.outcome);
        alarm(0);
        // Missing and refused are outcomes, not errors, so ec stays clear in every row.
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(text, c.outcome == file_read::read ? "{\"a\":\"b\"}" : "");
    }
}

// Every folder from / down is root's alone, or no one can rename what
// another owns in it (the sticky bit); anything else is named with why.
TEST_F(data_folder, a_folder_chain_that_others_could_change_is_named)
{
    // Giving top to another user needs root.
    ASSERT_EQ(::geteuid(), 0u) << "changing owners needs root";
    // Whatever the umask made of it: /tmp is sticky, the test's own folder root's alone.
    ASSERT_EQ(::chmod(program_data_.path().c_str(), 0755), 0);
    const auto top = program_data_.path() / "top";
    const auto data = top / "data";
    struct chain_case {
        const char* name;
        std::function<fs::path()> prepare; // the folder to check
        std::string fault;                 // empty for none
    };
    // The returned preparer sets top's mode and owner and then returns data. Each such case
    // therefore checks the folder below the one that was changed.
    const auto top_with = [&](mode_t mode, uid_t owner) {
        return [&, mode, owner] {
            EXPECT_EQ(::chmod(top.c_str(), mode), 0);
            EXPECT_EQ(::chown(top.c_str(), owner, static_cast<gid_t>(-1)), 0);
            return data;
        };
    };
    // Write access for group or others is a fault only without the sticky bit: 01777 passes, 0777
    // and 0775 do not. A foreign owner is a fault at any level. A link is judged by the folders
    // its target lies in, and a path that cannot be resolved is reported with the system's error
    // text.
    const std::vector<chain_case> cases = {
        {"root's alone", top_with(0755, 0), ""},
        {"writable by all with the sticky bit", top_with(01777, 0), ""},
        {"writable by all", top_with(0777, 0), "'" + top.string() + "' may be written by others (mode 0777, no sticky bit)"},
        {"writable by the group", top_with(0775, 0), "'" + top.string() + "' may be written by others (mode 0775, no sticky bit)"},
        {"owned by another user", top_with(0755, nobody), "'" + top.string() + "' is owned by user 65534"},
        {"the folder itself owned by another user",
         [&] {
             EXPECT_EQ(::chown(data.c_str(), nobody, static_cast<gid_t>(-1)), 0);
             return data;
         },
         "'" + data.string() + "' is owned by user 65534"},
        {"a link to a folder below one writable by all",
         [&] {
             EXPECT_EQ(::chmod(top.c_str(), 0777), 0);
             const auto link = program_data_.path() / "link";
             fs::create_directory_symlink(data, link);
             return link;
         },
         "'" + top.string() + "' may be written by others (mode 0777, no sticky bit)"},
        {"missing", [&] { return top / "missing"; },
         "'" + (top / "missing").string() + "' cannot be resolved: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(top);
        fs::remove_all(program_data_.path() / "link");
        // Rebuilt and reset to 0755, whatever the umask, so that only what prepare changes differs
        // from a clean chain.
        fs::create_directories(data);
        ::chmod(top.c_str(), 0755);
        ::chmod(data.c_str(), 0755);
        const auto path = c.prepare();
        // An empty fault means none, so value_or("") lets one string compare cover both outcomes.
        EXPECT_EQ(orvi::platform::folder_chain_fault(path).value_or(""), c.fault);
    }
}

} // namespace
