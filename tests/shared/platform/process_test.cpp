#include "shared/platform/process.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using clock_type = std::chrono::steady_clock;

const std::string child = std::string("\"") + ORVI_TEST_CHILD + "\"";

struct pipes {
    boost::asio::io_context context;
    orvi::platform::output_pipe out{context};
    orvi::platform::output_pipe err{context};
};

TEST(child_process, write_ends_are_closed_once_running)
{
    pipes p;
    orvi::platform::child_process process(child + " exit 7", p.out, p.err);
    EXPECT_FALSE(p.out.child_end_open());
    EXPECT_FALSE(p.err.child_end_open());
    EXPECT_EQ(process.wait(), 7);
    EXPECT_EQ(process.wait(), 7);
}

TEST(child_process, terminate_ends_a_running_child)
{
    pipes p;
    const auto start = clock_type::now();
    orvi::platform::child_process process(child + " sleep 20000", p.out, p.err);
    process.terminate();
    EXPECT_EQ(process.wait(), 128 + SIGKILL);
    EXPECT_LT(clock_type::now() - start, std::chrono::seconds(10));
}

TEST(child_process, destruction_ends_and_reaps_a_running_child)
{
    int id = 0;
    const auto start = clock_type::now();
    {
        pipes p;
        orvi::platform::child_process process(child + " sleep 20000", p.out, p.err);
        id = process.id();
        ASSERT_EQ(::kill(id, 0), 0);
    }
    EXPECT_LT(clock_type::now() - start, std::chrono::seconds(10));
    // Reaped: no zombie is left under that id.
    EXPECT_EQ(::kill(id, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// In a PID namespace of its own, where the next process number can be
// chosen: once the child was reaped, its number goes to an unrelated process
// group, which terminate() must leave alone. The exit code of the namespace's
// first process: 0 when the unrelated group lived, 1 when it was killed, 2 or
// more when the set-up failed.
int reused_group_outcome()
{
    pipes p;
    orvi::platform::child_process process(child + " exit 0", p.out, p.err);
    const pid_t old = process.id();
    const auto deadline = clock_type::now() + std::chrono::seconds(10);
    while (!process.try_wait()) {
        if (clock_type::now() > deadline) {
            return 3;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        last << old - 1;
        if (!last.flush()) {
            return 2;
        }
    }
    const pid_t unrelated = ::fork();
    if (unrelated == 0) {
        ::setpgid(0, 0);
        ::pause();
        ::_exit(0);
    }
    if (unrelated != old) {
        return 3;
    }
    ::setpgid(unrelated, unrelated);
    process.terminate();
    // A SIGKILL sent first decides how it ends.
    ::kill(unrelated, SIGTERM);
    int status = 0;
    if (::waitpid(unrelated, &status, 0) != unrelated || !WIFSIGNALED(status)) {
        return 6;
    }
    return WTERMSIG(status) == SIGKILL ? 1 : 0;
}

TEST(child_process, terminate_after_the_end_leaves_a_reused_group_number_alone)
{
    const pid_t outer = ::fork();
    ASSERT_NE(outer, -1);
    if (outer == 0) {
        if (::unshare(CLONE_NEWPID) != 0) {
            ::_exit(4);
        }
        const pid_t first = ::fork();
        if (first == 0) {
            ::_exit(reused_group_outcome());
        }
        int status = 0;
        ::waitpid(first, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(child_process, what_an_ended_child_left_in_its_group_is_ended_when_it_is_reaped)
{
    pipes p;
    orvi::platform::child_process process("/bin/sh -c \"sleep 20 >/dev/null 2>&1 &\"", p.out, p.err);
    const int group = process.id();
    EXPECT_EQ(process.wait(), 0);
    // Its new parent reaps it.
    const auto deadline = clock_type::now() + std::chrono::seconds(10);
    while (::killpg(group, 0) == 0 && clock_type::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(::killpg(group, 0), -1);
}

} // namespace
