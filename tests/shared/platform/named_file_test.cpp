#include "shared/platform/named_file.hpp"

#include <functional>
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
    fs::path file() const { return program_data_.path() / "named.pem"; }
};

// Only a regular file is read, whoever owns it, and never one that would
// block the reader or a link; a file past the limit is not read at all.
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
    };
    const auto written = [&](const std::string& text) {
        return [&, text] {
            orvi::test::write_file(file(), text);
            return file();
        };
    };
    const std::vector<read_case> cases = {
        {"regular file", written("pem"), file_read::read, "pem", false},
        {"empty file", written(""), file_read::read, "", false},
        {"at the limit", written(std::string(limit, 'x')), file_read::read, std::string(limit, 'x'), false},
        {"past the limit", written(std::string(limit + 1, 'x')), file_read::failed, "", true},
        {"another user's file",
         [&] {
             orvi::test::write_file(file(), "theirs");
             EXPECT_EQ(::chown(file().c_str(), 65534, 65534), 0);
             return file();
         },
         file_read::read, "theirs", false},
        {"sparse 100 MB file",
         [&] {
             orvi::test::write_file(file(), "");
             EXPECT_EQ(::truncate(file().c_str(), 100 * 1024 * 1024), 0);
             return file();
         },
         file_read::failed, "", true},
        {"missing", [&] { return file(); }, file_read::missing, "", false},
        {"link to a regular file",
         [&] {
             fs::create_symlink(target, file());
             return file();
         },
         file_read::refused, "", false},
        {"FIFO without a writer",
         [&] {
             EXPECT_EQ(::mkfifo(file().c_str(), 0600), 0);
             return file();
         },
         file_read::refused, "", false},
        {"device", [] { return fs::path("/dev/zero"); }, file_read::refused, "", false},
        {"folder",
         [&] {
             fs::create_directory(file());
             return file();
         },
         file_read::refused, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file());
        const auto path = c.prepare();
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
