/*
 * Checks orvi::platform::read_administered_file on a file tree rebuilt before every case under a
 * scratch program-data folder. The baseline is root-owned folders at 0755 and a file at 0644,
 * which each case's prepare step alters before returning the path to read. Each case names the
 * expected file_read outcome and the exact fault text. The call must leave the error code clear,
 * overwrite the fault, and return the contents only when the outcome is read. The test must run as
 * root because it hands files to another user.
 */
#include "shared/platform/administered_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/program_data.hpp"

namespace {

namespace fs = boost::filesystem;
using orvi::platform::file_read;

// A file a setting names is read only where no one but root (or the
// service's account) can change it or any folder above it; others may read
// it. What is refused says why, for the log.
TEST(administered_file, is_read_only_where_administrators_alone_can_change_it)
{
    ASSERT_EQ(::geteuid(), 0u) << "changing owners needs root";
    // This owner is given to files and folders that should count as another user's, and 65534
    // appears in the expected fault text.
    constexpr uid_t nobody = 65534;
    const orvi::test::temporary_program_data scratch;
    // Whatever the umask made of it: /tmp is sticky, the test's own folder root's alone.
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    const auto top = scratch.path() / "top";
    const auto folder = top / "certificates";
    const auto file = folder / "server.pem";
    // lchown changes a link itself rather than its target, and a group of -1 leaves the group
    // unchanged.
    const auto set = [](const fs::path& path, mode_t mode, uid_t owner) {
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        EXPECT_EQ(::lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    };
    struct read_case {
        const char* name;
        std::function<fs::path()> prepare; // the path to read
        file_read outcome;
        std::string fault;
    };
    // Each case starts from the baseline, not from the case before it. The sticky-bit row is
    // accepted while the same folder at 0777 is refused. Links are refused even when their target
    // would pass.
    const std::vector<read_case> cases = {
        {"root's, every user reads it", [&] { return file; }, file_read::read, ""},
        {"root's alone", [&] { set(file, 0600, 0); return file; }, file_read::read, ""},
        {"in a folder all may write, with the sticky bit", [&] { set(top, 01777, 0); return file; }, file_read::read,
         ""},
        {"owned by another user", [&] { set(file, 0644, nobody); return file; }, file_read::refused,
         "it is owned by user 65534"},
        {"written by the group", [&] { set(file, 0664, 0); return file; }, file_read::refused,
         "it may be written by others (mode 0664)"},
        {"written by all", [&] { set(file, 0666, 0); return file; }, file_read::refused,
         "it may be written by others (mode 0666)"},
        {"in a folder another user owns", [&] { set(folder, 0755, nobody); return file; }, file_read::refused,
         "'" + folder.string() + "' is owned by user 65534"},
        {"below a folder all may write", [&] { set(top, 0777, 0); return file; }, file_read::refused,
         "'" + top.string() + "' may be written by others (mode 0777, no sticky bit)"},
        {"a link to root's file",
         [&] {
             fs::create_symlink(file, folder / "link.pem");
             return folder / "link.pem";
         },
         file_read::refused, "it is a link"},
        {"below a link to root's folder",
         [&] {
             fs::create_directory_symlink(folder, top / "linked");
             return top / "linked" / "server.pem";
         },
         file_read::refused, "a folder on the way is a link, or it names a folder"},
        {"a FIFO",
         [&] {
             EXPECT_EQ(::mkfifo((folder / "fifo.pem").c_str(), 0644), 0);
             return folder / "fifo.pem";
         },
         file_read::refused, "it is not a regular file: a FIFO, a device or a folder"},
        {"not there", [&] { return folder / "none.pem"; }, file_read::missing, "it does not exist"},
        {"a relative path", [&] { return fs::path("server.pem"); }, file_read::refused, "not a full path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing and recreating the tree undoes the previous case's modes, owners, links and
        // FIFO.
        fs::remove_all(top);
        fs::create_directories(folder);
        orvi::test::write_file(file, "pem");
        set(top, 0755, 0);
        set(folder, 0755, 0);
        set(file, 0644, 0);
        const auto path = c.prepare();
        // Both start non-empty so the checks below prove the call overwrites them, including with
        // empty text and an empty fault.
        std::string text = "left over";
        std::string fault = "left over";
        boost::system::error_code ec;
        // A FIFO without a writer must not block.
        alarm(10);
        EXPECT_EQ(orvi::platform::read_administered_file(path, text, ec, 1024, fault), c.outcome);
        alarm(0);
        // In every case here, refusals and a missing file are reported through the outcome and the
        // fault, with ec left clear.
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(fault, c.fault);
        EXPECT_EQ(text, c.outcome == file_read::read ? "pem" : "");
    }
}

} // namespace
