#include "shared/platform/program_search.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/support/program_data.hpp"
#include "tests/support/scoped_environment.hpp"

namespace {

namespace fs = boost::filesystem;
using orvi::platform::search_path;

class search_path_test : public ::testing::Test {
protected:
    search_path_test() : root_(fs::temp_directory_path() / fs::unique_path("orvi-search-%%%%-%%%%")), path_("PATH")
    {
    }
    ~search_path_test() override
    {
        boost::system::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path make(const std::string& relative, fs::perms permissions)
    {
        const fs::path path = root_ / relative;
        orvi::test::write_file(path, "#!/bin/sh\n");
        fs::permissions(path, permissions);
        return path;
    }

    fs::path root_;
    orvi::test::scoped_environment_variable path_;
};

TEST_F(search_path_test, first_executable_file_in_path_order)
{
    const auto runnable = fs::owner_all;
    const auto plain = fs::owner_read | fs::owner_write;
    const auto first = make("a/ROUTE", runnable);
    const auto second = make("b/ROUTE", runnable);
    make("c/ROUTE", plain);
    fs::create_directories(root_ / "d" / "ROUTE");
    const std::string a = (root_ / "a").string();
    const std::string b = (root_ / "b").string();
    const std::string c = (root_ / "c").string();
    const std::string d = (root_ / "d").string();
    struct row {
        std::optional<std::string> path;
        std::string name;
        fs::path found;
    };
    const std::vector<row> rows = {
        {a + ":" + b, "ROUTE", first},
        {b + ":" + a, "ROUTE", second},
        {c + ":" + d + "::" + b, "ROUTE", second}, // not executable, a folder, an empty entry
        {c + ":" + d, "ROUTE", {}},
        {a, "route", {}},                          // names are exact
        {a, "ROUTE.exe", {}},
        {a, "", {}},
        {"", "ROUTE", {}},
        {std::nullopt, "ROUTE", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE((r.path ? *r.path : std::string("(unset)")) + " " + r.name);
        path_.set(r.path);
        EXPECT_EQ(search_path(r.name), r.found);
    }
}

TEST(program_search, names_and_bundled_programs)
{
    EXPECT_EQ(orvi::platform::program_file_name("ROUTE"), "ROUTE");
    // Beside this test program lies the program itself, but no ROUTE.
    const auto own = fs::canonical("/proc/self/exe");
    EXPECT_EQ(fs::canonical(orvi::platform::bundled_program(own.filename().string())), own);
    EXPECT_TRUE(orvi::platform::bundled_program("ROUTE").empty());
    EXPECT_TRUE(orvi::platform::bundled_program("no-such-program").empty());
}

} // namespace
