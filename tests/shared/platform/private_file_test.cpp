/*
 * Tests write_new_file in a fresh folder for each test. One test sets a range of umasks and checks
 * that the created file gets exactly the mode chosen by its readers argument. The other checks
 * that an existing file, a link to one, or a dangling link makes the call fail at the create stage
 * and leaves everything in place.
 */
#include "shared/platform/private_file.hpp"

#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/program_data.hpp"

namespace {

namespace fs = boost::filesystem;
using orvi::platform::file_readers;
using orvi::platform::write_new_file;
using orvi::platform::write_stage;

class new_file : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = fs::temp_directory_path() / fs::unique_path("orvi-new-file-%%%%-%%%%");
        fs::create_directories(folder_);
    }
    // Restores the umask as well, because a failed ASSERT inside a loop returns before that loop
    // resets it.
    void TearDown() override
    {
        ::umask(022);
        boost::system::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    fs::path folder_;
};

// The mode comes from the call, never from the umask.
TEST_F(new_file, has_its_mode_whatever_the_umask)
{
    struct mode_case {
        file_readers readers;
        mode_t umask;
        mode_t mode;
    };
    const mode_case cases[] = {
        {file_readers::owner, 000, 0600},   {file_readers::owner, 077, 0600},
        {file_readers::everyone, 000, 0644}, {file_readers::everyone, 022, 0644},
        {file_readers::everyone, 077, 0644}, {file_readers::everyone, 0277, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("readers " + std::to_string(static_cast<int>(c.readers)) + ", umask " + std::to_string(c.umask));
        const fs::path file = folder_ / "file";
        // Removed because write_new_file refuses a path that already holds something.
        fs::remove(file);
        ::umask(c.umask);
        boost::system::error_code ec;
        EXPECT_EQ(write_new_file(file, "text", c.readers, ec), write_stage::none) << ec.message();
        ::umask(022);
        struct stat status {};
        ASSERT_EQ(::lstat(file.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        // For example, a umask of 0277 applied to 0644 would give 0400, yet 0644 is expected.
        EXPECT_EQ(status.st_mode & 07777, c.mode);
        EXPECT_EQ(orvi::test::read_file(file), "text");
    }
}

// A link or file at the path is never written through.
TEST_F(new_file, refuses_what_is_already_there)
{
    const fs::path target = folder_ / "target";
    orvi::test::write_file(target, "kept");
    const fs::path link = folder_ / "link";
    fs::create_symlink(target, link);
    // The dangling link is only made on its own turn. The check after the loop shows that no write
    // went through it to its target.
    for (const auto& path : {target, link, folder_ / "dangling"}) {
        SCOPED_TRACE(path.string());
        if (path == folder_ / "dangling") {
            fs::create_symlink(folder_ / "nowhere", path);
        }
        boost::system::error_code ec;
        EXPECT_EQ(write_new_file(path, "new", file_readers::everyone, ec), write_stage::create);
        EXPECT_TRUE(ec);
    }
    EXPECT_EQ(orvi::test::read_file(target), "kept");
    EXPECT_FALSE(fs::exists(folder_ / "nowhere"));
}

} // namespace
