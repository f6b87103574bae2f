// Children end with the process that started them, however it ends, and not
// before: the thread that asked for one may end first.
#include "shared/platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/program_data.hpp"

namespace {

using namespace std::chrono_literals;

const std::string test_child = std::string("\"") + ORVI_TEST_CHILD + "\"";

struct child_pipes {
    boost::asio::io_context context;
    orvi::platform::output_pipe out{context};
    orvi::platform::output_pipe err{context};
};

// True while the process runs (a zombie has ended).
bool runs(int id)
{
    const auto stat = orvi::test::read_file("/proc/" + std::to_string(id) + "/stat");
    const auto name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z';
}

bool ends_within(int id, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (runs(id)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(child_lifetime, a_child_outlives_the_thread_that_started_it)
{
    child_pipes p;
    std::unique_ptr<orvi::platform::child_process> process;
    std::thread([&] {
        process = std::make_unique<orvi::platform::child_process>(test_child + " sleep 20000", p.out, p.err);
    }).join();
    EXPECT_FALSE(ends_within(process->id(), 500ms)) << "the child ended with the thread that asked for it";
    process->terminate();
    EXPECT_EQ(process->wait(), 128 + SIGKILL);
}

// The parent of a_child_ends_when_its_parent_is_killed, in this program
// started afresh: starts a child, writes its id to the descriptor the
// variable names and waits until its standard input ends.
TEST(child_lifetime_parent, starts_a_child_and_waits)
{
    const char* report = std::getenv("ORVI_CHILD_LIFETIME_REPORT");
    if (report == nullptr) {
        GTEST_SKIP() << "runs only as the parent of a_child_ends_when_its_parent_is_killed";
    }
    child_pipes p;
    orvi::platform::child_process process(test_child + " sleep 20000", p.out, p.err);
    const int id = process.id();
    const int to = std::atoi(report);
    ASSERT_EQ(::write(to, &id, sizeof(id)), static_cast<ssize_t>(sizeof(id)));
    ::close(to);
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
}

// A process that starts a child and is then killed: the child goes too. The
// parent is this program run again (a fork of this process, which has
// threads, could do no more than exec).
TEST(child_lifetime, a_child_ends_when_its_parent_is_killed)
{
    int report[2];
    int hold[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const std::string self = boost::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> arguments = {self, "--gtest_filter=child_lifetime_parent.starts_a_child_and_waits"};
    std::vector<std::string> environment = {"ORVI_CHILD_LIFETIME_REPORT=3"};
    for (char** e = environ; *e != nullptr; ++e) {
        environment.emplace_back(*e);
    }
    const auto pointers = [](std::vector<std::string>& strings) {
        std::vector<char*> all;
        for (auto& s : strings) {
            all.push_back(s.data());
        }
        all.push_back(nullptr);
        return all;
    };
    auto argv = pointers(arguments);
    auto envp = pointers(environment);
    // Standard input holds it, descriptor 3 reports; its test output goes nowhere.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, hold[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, report[1], 3);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t parent = 0;
    const int spawned = ::posix_spawn(&parent, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(hold[0]);
    ::close(report[1]);
    if (spawned != 0) {
        ::close(hold[1]);
        ::close(report[0]);
        FAIL() << "posix_spawn: " << std::strerror(spawned);
    }
    int id = 0;
    const bool reported = ::read(report[0], &id, sizeof(id)) == static_cast<ssize_t>(sizeof(id)) && runs(id);
    ::close(report[0]);
    if (reported) {
        ::kill(parent, SIGKILL);
    }
    // A parent that reported nothing ends once its input does.
    ::close(hold[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    ASSERT_TRUE(reported) << "the parent reported no running child";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(ends_within(id, 5s));
}

} // namespace
