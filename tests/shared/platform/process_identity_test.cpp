#include "shared/platform/process_identity.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/platform/posix/process_stat.hpp"
#include "tests/support/program_data.hpp"

namespace {

struct stat_case {
    const char* what;
    std::string text;
    std::optional<std::uint64_t> start_time;
};

// Fields 3 to 21 of a stat line, then the start time and what follows.
const std::string middle = " S 1 1 1 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 ";

TEST(start_time_in_stat, is_field_22_after_the_name)
{
    const std::vector<stat_case> cases = {
        {"plain", "42 (sleep)" + middle + "123456 8000 100\n", 123456},
        {"name with blanks and parentheses", "42 (a) b (c) d)" + middle + "99 8000\n", 99},
        {"last field of the line", "42 (sleep)" + middle + "7", 7},
        {"no name", "42 sleep" + middle + "7\n", std::nullopt},
        {"too few fields", "42 (sleep) S 1 1\n", std::nullopt},
        {"not a number", "42 (sleep)" + middle + "12x 8000\n", std::nullopt},
        {"two blanks", "42 (sleep)" + middle + " 7 8000\n", std::nullopt},
        {"too large", "42 (sleep)" + middle + "18446744073709551616 8000\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(orvi::platform::start_time_in_stat(c.text), c.start_time);
    }
}

TEST(process_start_time, is_the_one_in_proc_and_none_for_an_ended_process)
{
    const auto own = orvi::platform::process_start_time(::getpid());
    ASSERT_TRUE(own);
    EXPECT_EQ(own, orvi::platform::start_time_in_stat(
                       orvi::test::read_file("/proc/" + std::to_string(::getpid()) + "/stat")));
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(orvi::platform::process_start_time(child), std::nullopt);
    EXPECT_EQ(orvi::platform::process_start_time(0), std::nullopt);
    EXPECT_EQ(orvi::platform::process_start_time(-1), std::nullopt);
}

TEST(end_process, kills_only_the_process_that_started_then)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const auto started = orvi::platform::process_start_time(child);
    ASSERT_TRUE(started);
    std::error_code ec;
    EXPECT_EQ(orvi::platform::end_process({child, *started + 1}, ec), orvi::platform::process_end::another);
    EXPECT_FALSE(ec);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);
    EXPECT_EQ(orvi::platform::end_process({child, *started}, ec), orvi::platform::process_end::ended);
    EXPECT_FALSE(ec);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(orvi::platform::end_process({child, *started}, ec), orvi::platform::process_end::gone);
    EXPECT_FALSE(ec);
}

} // namespace
