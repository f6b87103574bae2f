#include "shared/platform/process.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using clock_type = std::chrono::steady_clock;

const std::string child = std::string("\"") + ORVI_TEST_CHILD + "\"";

struct pipes {
    boost::asio::io_context context;
    boost::process::async_pipe out{context};
    boost::process::async_pipe err{context};
};

TEST(child_process, write_ends_are_closed_once_running)
{
    pipes p;
    orvi::platform::child_process process(child + " exit 7", p.out, p.err);
    EXPECT_FALSE(p.out.sink().is_open());
    EXPECT_FALSE(p.err.sink().is_open());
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

} // namespace
