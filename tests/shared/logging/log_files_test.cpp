#include "shared/logging/log_files.hpp"

#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/program_data.hpp"

namespace {

namespace fs = boost::filesystem;
using orvi::logging::log_files;

constexpr uid_t someone_else = 65534;

class log_files_test : public orvi::test::program_data_test {
protected:
    void SetUp() override
    {
        fs::create_directories(folder());
        fs::create_directories(outside());
        orvi::test::write_file(outside() / "theirs", "theirs");
    }

    fs::path folder() const { return program_data_.path() / "Logs"; }
    fs::path outside() const { return program_data_.path() / "outside"; }
    static std::string name(int counter) { return "VPN_Client_2026-01-01." + std::to_string(counter) + ".log"; }
};

// At the start only the service's own log files count: one of an earlier
// run that holds nothing is removed, the others are kept up to the bound,
// the lowest counter removed first. Anything else with a log file's name (a
// folder, a link, a file with another name, another user's file) is left as
// it is, yet no new file takes its name.
TEST_F(log_files_test, only_the_services_own_log_files_are_kept_or_removed)
{
    struct found_case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        bool there_after; // after the start, with a bound of two
        std::string line; // said of it; empty: nothing
    };
    const std::vector<found_case> cases = {
        {"empty, of an earlier run", [](const fs::path& at) { orvi::test::write_file(at, ""); }, false,
         "it holds nothing"},
        {"the oldest of three with lines", [](const fs::path& at) { orvi::test::write_file(at, "1\n"); }, false,
         "no more than 2 are kept"},
        {"a folder with a file in it", [](const fs::path& at) { orvi::test::write_file(at / "inside", ""); }, true, ""},
        {"a link to a file elsewhere", [&](const fs::path& at) { fs::create_symlink(outside() / "theirs", at); },
         true, ""},
        {"a file with another name elsewhere",
         [&](const fs::path& at) { fs::create_hard_link(outside() / "theirs", at); }, true, ""},
        {"another user's empty file",
         [](const fs::path& at) {
             orvi::test::write_file(at, "");
             ASSERT_EQ(::chown(at.c_str(), someone_else, static_cast<gid_t>(-1)), 0);
         },
         true, ""},
        {"the second of three with lines", [](const fs::path& at) { orvi::test::write_file(at, "2\n"); }, true, ""},
        {"the newest of three with lines", [](const fs::path& at) { orvi::test::write_file(at, "3\n"); }, true, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        cases[i].plant(folder() / name(static_cast<int>(i)));
    }
    log_files files(2);
    std::vector<std::string> removed;
    ASSERT_TRUE(files.take(folder(), removed));
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(fs::symlink_status(folder() / name(static_cast<int>(i)))), c.there_after);
        if (!c.line.empty()) {
            expected.push_back("log file '" + name(static_cast<int>(i)) + "' removed: " + c.line);
        }
    }
    EXPECT_EQ(removed, expected);
    EXPECT_EQ(orvi::test::read_file(folder() / name(2) / "inside"), "");
    EXPECT_EQ(orvi::test::read_file(outside() / "theirs"), "theirs");

    // The next file goes after every name found; closed, it is kept and the
    // oldest kept goes, never the file just closed.
    orvi::platform::append_file file;
    boost::system::error_code ec;
    files.open(static_cast<long>(boost::gregorian::date(2026, 1, 2).day_number()), file, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(files.current(), "VPN_Client_2026-01-02.8.log");
    file.append("4\n", 2, ec);
    file.close();
    removed.clear();
    files.closed(2, true, removed);
    EXPECT_EQ(removed, std::vector<std::string>{"log file '" + name(6) + "' removed: no more than 2 are kept"});
    EXPECT_TRUE(fs::exists(folder() / "VPN_Client_2026-01-02.8.log"));
    EXPECT_TRUE(fs::exists(folder() / name(7)));
}

} // namespace
