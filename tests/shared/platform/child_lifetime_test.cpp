// Children end with the process that started them, however it ends, and not
// before: the thread that asked for one may end first.
#include "shared/platform/process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/program_data.hpp"

namespace {

using namespace std::chrono_literals;

const std::string child = std::string("\"") + ORVI_TEST_CHILD + "\"";

struct pipes {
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
    pipes p;
    std::unique_ptr<orvi::platform::child_process> process;
    std::thread([&] { process = std::make_unique<orvi::platform::child_process>(child + " sleep 20000", p.out, p.err); })
        .join();
    EXPECT_FALSE(ends_within(process->id(), 500ms)) << "the child ended with the thread that asked for it";
    process->terminate();
    EXPECT_EQ(process->wait(), 128 + SIGKILL);
}

// A process that starts a child and is then killed: the child goes too.
TEST(child_lifetime, a_child_ends_when_its_parent_is_killed)
{
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t parent = ::fork();
    if (parent == 0) {
        ::close(report[0]);
        pipes p;
        orvi::platform::child_process process(child + " sleep 20000", p.out, p.err);
        const int id = process.id();
        if (::write(report[1], &id, sizeof(id)) != sizeof(id)) {
            ::_exit(2);
        }
        ::pause();
        ::_exit(3);
    }
    ::close(report[1]);
    int id = 0;
    ASSERT_EQ(::read(report[0], &id, sizeof(id)), static_cast<ssize_t>(sizeof(id)));
    ::close(report[0]);
    ASSERT_TRUE(runs(id));
    ::kill(parent, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    EXPECT_TRUE(ends_within(id, 5s));
}

} // namespace
