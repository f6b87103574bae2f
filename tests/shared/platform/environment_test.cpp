/*
 * Checks that environment_variable returns a value exactly as it was set and tells an unset
 * variable from an empty one. Also checks that executable_directory names the folder holding this
 * test program.
 */
#include "shared/platform/environment.hpp"

#include <cstdlib>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

namespace {

using orvi::platform::environment_variable;

TEST(environment, variables_are_read_literally)
{
    const std::string name = "ORVI_ENVIRONMENT_TEST_VARIABLE";
    ::unsetenv(name.c_str());
    EXPECT_FALSE(environment_variable(name).has_value());

    // The empty value must come back present and empty. Blanks, backslashes, = and ; are kept as
    // written.
    for (const std::string value : {"", "C:\\ProgramData", " spaced value ", "a=b;c"}) {
        SCOPED_TRACE("\"" + value + "\"");
        ASSERT_EQ(::setenv(name.c_str(), value.c_str(), 1), 0);
        const auto read = environment_variable(name);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, value);
    }
    ::unsetenv(name.c_str());
    EXPECT_FALSE(environment_variable(name).has_value());
}

TEST(environment, executable_directory_is_the_test_programs_folder)
{
    const auto directory = orvi::platform::executable_directory();
    EXPECT_TRUE(directory.is_absolute());
    // canonical resolves links on both sides, so a linked build folder still compares equal.
    const auto own = boost::filesystem::canonical("/proc/self/exe");
    EXPECT_EQ(boost::filesystem::canonical(directory), own.parent_path());
    EXPECT_TRUE(boost::filesystem::exists(directory / own.filename()));
}

} // namespace
