#include "shared/platform/named_file.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/program_data.hpp"

namespace {

namespace fs = boost::filesystem;
using orvi::platform::file_read;

constexpr std::size_t limit = 4096;

class named_file : public orvi::test::program_data_test {
protected:
    // Made afresh for each case.
    fs::path folder() const { return program_data_.path() / "case"; }
    fs::path file() const { return folder() / "named.pem"; }
};

// The working folder for as long as it lives.
class working_folder {
public:
    explicit working_folder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
    ~working_folder() { fs::current_path(previous_); }
    working_folder(const working_folder&) = delete;
    working_folder& operator=(const working_folder&) = delete;

private:
    fs::path previous_;
};

// Only a regular file is read, whoever owns it, and never one that would
// block the reader, nor one reached through a link anywhere on its path; a
// file past the limit is not read at all.
TEST_F(named_file, reads_a_regular_file_of_bounded_size_and_refuses_anything_else)
{
    const auto target = program_data_.path() / "target.pem";
    orvi::test::write_file(target, "target");
    struct read_case {
        const char* name;
        std::function<fs::path()> prepare; // the path to read
        file_read outcome;
        std::string text;
        bool too_large;
        bool relative; // read with folder() as the working folder
    };
    const auto written = [&](const std::string& text) {
        return [&, text] {
            orvi::test::write_file(file(), text);
            return file();
        };
    };
    // A folder "real" with the file in it, and a link "linked" to it.
    const auto through_link = [&] {
        fs::create_directory(folder() / "real");
        orvi::test::write_file(folder() / "real" / "named.pem", "real");
        fs::create_directory_symlink(folder() / "real", folder() / "linked");
        return folder() / "linked" / "named.pem";
    };
    const std::vector<read_case> cases = {
        {"regular file", written("pem"), file_read::read, "pem", false, false},
        {"empty file", written(""), file_read::read, "", false, false},
        {"at the limit", written(std::string(limit, 'x')), file_read::read, std::string(limit, 'x'), false, false},
        {"past the limit", written(std::string(limit + 1, 'x')), file_read::failed, "", true, false},
        {"another user's file",
         [&] {
             orvi::test::write_file(file(), "theirs");
             EXPECT_EQ(::chown(file().c_str(), 65534, 65534), 0);
             return file();
         },
         file_read::read, "theirs", false, false},
        {"sparse 100 MB file",
         [&] {
             orvi::test::write_file(file(), "");
             EXPECT_EQ(::truncate(file().c_str(), 100 * 1024 * 1024), 0);
             return file();
         },
         file_read::failed, "", true, false},
        {"missing", [&] { return file(); }, file_read::missing, "", false, false},
        {"missing folder", [&] { return folder() / "none" / "named.pem"; }, file_read::missing, "", false, false},
        {"link to a regular file",
         [&] {
             fs::create_symlink(target, file());
             return file();
         },
         file_read::refused, "", false, false},
        {"link in a parent folder", through_link, file_read::refused, "", false, false},
        {"link to a parent folder, then ..",
         [&] {
             fs::create_directory(folder() / "sub");
             fs::create_directory_symlink("..", folder() / "sub" / "up");
             return folder() / "sub" / "up" / ".." / "target.pem";
         },
         file_read::refused, "", false, false},
        {"link to the parent folder",
         [&] {
             fs::create_directory_symlink("..", folder() / "up");
             return folder() / "up" / "target.pem";
         },
         file_read::refused, "", false, false},
        {"a folder's own .. and .", [&] { return folder() / "." / ".." / "target.pem"; }, file_read::read, "target",
         false, false},
        {"link in a system folder", [] { return fs::path("/proc/self/status"); }, file_read::refused, "", false,
         false},
        {"relative path", [&] {
             written("relative")();
             return fs::path("named.pem");
         },
         file_read::read, "relative", false, true},
        {"relative path up", [] { return fs::path("../target.pem"); }, file_read::read, "target", false, true},
        {"relative path through a link",
         [&] {
             through_link();
             return fs::path("linked/named.pem");
         },
         file_read::refused, "", false, true},
        {"FIFO without a writer",
         [&] {
             EXPECT_EQ(::mkfifo(file().c_str(), 0600), 0);
             return file();
         },
         file_read::refused, "", false, false},
        {"device", [] { return fs::path("/dev/zero"); }, file_read::refused, "", false, false},
        {"folder",
         [&] {
             fs::create_directory(file());
             return file();
         },
         file_read::refused, "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        fs::create_directory(folder());
        const auto path = c.prepare();
        std::optional<working_folder> working;
        if (c.relative) {
            working.emplace(folder());
        }
        std::string text = "left over";
        boost::system::error_code ec;
        // Opening a FIFO for reading blocks until a writer comes, unless told not to.
        alarm(10);
        EXPECT_EQ(orvi::platform::read_named_file(path, text, ec, limit), c.outcome);
        alarm(0);
        EXPECT_EQ(text, c.text);
        if (c.too_large) {
            EXPECT_EQ(ec, boost::system::errc::file_too_large) << ec.message();
        } else {
            EXPECT_FALSE(ec) << ec.message();
        }
    }
}

} // namespace
