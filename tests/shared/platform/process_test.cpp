#include "shared/platform/process.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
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
    orvi::platform::child_process process(child + " sleep 60000", p.out, p.err);
    process.terminate();
    EXPECT_EQ(process.wait(), 128 + SIGKILL);
    EXPECT_LT(clock_type::now() - start, std::chrono::seconds(30)) << "well before the child's minute";
}

TEST(child_process, destruction_ends_and_reaps_a_running_child)
{
    int id = 0;
    const auto start = clock_type::now();
    {
        pipes p;
        orvi::platform::child_process process(child + " sleep 60000", p.out, p.err);
        id = process.id();
        ASSERT_EQ(::kill(id, 0), 0);
    }
    EXPECT_LT(clock_type::now() - start, std::chrono::seconds(30)) << "well before the child's minute";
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
    // Every number signalled here is a process's own: never -1, every process.
    if (old <= 0) {
        return 2;
    }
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
        if (first < 0 || ::waitpid(first, &status, 0) != first) {
            ::_exit(5);
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// What is asked of a child_process whose child was reaped behind its back.
enum class then { terminate, wait, try_wait, destroy };

// The second process of a PID namespace: its child is reaped elsewhere
// (waitpid here), and its number goes to a process group that is not ours
// (made through a process in between, so the first process inherits it),
// which the child_process must leave alone. 0 when all went as planned, 2 or
// more when the set-up failed, 7 for a wrong exit code.
int reaped_elsewhere_outcome(then next)
{
    pipes p;
    auto process = std::make_unique<orvi::platform::child_process>(child + " exit 0", p.out, p.err);
    const pid_t old = process->id();
    // Every number signalled here is a process's own: never -1, every process.
    if (old <= 0 || ::waitpid(old, nullptr, 0) != old) {
        return 8;
    }
    const pid_t middle = ::fork();
    if (middle == 0) {
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        last << old - 1;
        if (!last.flush()) {
            ::_exit(2);
        }
        const pid_t unrelated = ::fork();
        if (unrelated == 0) {
            ::setpgid(0, 0);
            ::pause();
            ::_exit(0);
        }
        ::setpgid(unrelated, unrelated);
        ::_exit(unrelated == old ? 0 : 3);
    }
    int status = 0;
    if (middle < 0 || ::waitpid(middle, &status, 0) != middle || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 3;
    }
    int outcome = 0;
    switch (next) {
    case then::terminate:
        process->terminate();
        break;
    case then::wait:
        outcome = process->wait() == -1 ? 0 : 7;
        break;
    case then::try_wait:
        outcome = process->try_wait() ? 0 : 7;
        break;
    case then::destroy:
        process.reset();
        break;
    }
    // A SIGKILL sent first decides how it ends.
    ::kill(old, SIGTERM);
    return outcome;
}

// In a PID namespace of its own: the exit code of reaped_elsewhere_outcome,
// else 1 when the unrelated group was killed.
int reaped_elsewhere_in_namespace(then next)
{
    const pid_t outer = ::fork();
    if (outer == 0) {
        if (::unshare(CLONE_NEWPID) != 0) {
            ::_exit(4);
        }
        const pid_t first = ::fork();
        if (first == 0) {
            const pid_t tester = ::fork();
            if (tester == 0) {
                ::_exit(reaped_elsewhere_outcome(next));
            }
            int status = 0;
            if (tester < 0 || ::waitpid(tester, &status, 0) != tester) {
                ::_exit(5);
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
            }
            // The unrelated process is this one's now.
            if (::waitpid(-1, &status, 0) <= 0 || !WIFSIGNALED(status)) {
                ::_exit(6);
            }
            ::_exit(WTERMSIG(status) == SIGKILL ? 1 : 0);
        }
        int status = 0;
        if (first < 0 || ::waitpid(first, &status, 0) != first) {
            ::_exit(5);
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
    }
    int status = 0;
    if (outer == -1 || ::waitpid(outer, &status, 0) != outer || !WIFEXITED(status)) {
        return 9;
    }
    return WEXITSTATUS(status);
}

std::string name_of(const testing::TestParamInfo<then>& info)
{
    static const char* const names[] = {"terminate", "wait", "try_wait", "destroy"};
    return names[static_cast<int>(info.param)];
}

// Whatever is asked next of a child reaped elsewhere, it counts as reaped,
// with no exit code, and signals nothing.
class reaped_elsewhere : public testing::TestWithParam<then> {};

TEST_P(reaped_elsewhere, leaves_a_reused_group_number_alone)
{
    EXPECT_EQ(reaped_elsewhere_in_namespace(GetParam()), 0);
}

INSTANTIATE_TEST_SUITE_P(child_process, reaped_elsewhere,
                         testing::Values(then::terminate, then::wait, then::try_wait, then::destroy), name_of);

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
