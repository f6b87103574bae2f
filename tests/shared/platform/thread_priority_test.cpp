#include "shared/platform/thread_priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace {

int own_nice_value()
{
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

TEST(thread_priority, lowers_the_calling_thread_alone)
{
    const int before = own_nice_value();
    ASSERT_LT(before, 19);
    bool lowered = false;
    int inside = 0;
    std::thread([&] {
        lowered = orvi::platform::lower_thread_priority();
        inside = own_nice_value();
    }).join();
    EXPECT_TRUE(lowered);
    EXPECT_EQ(inside, 19);
    EXPECT_EQ(own_nice_value(), before);
    // A thread started afterwards has the process's priority.
    int later = 0;
    std::thread([&] { later = own_nice_value(); }).join();
    EXPECT_EQ(later, before);
}

} // namespace
