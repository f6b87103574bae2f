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

bool set_own_nice_value(int value)
{
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), value) == 0;
}

// Checked on a thread of its own (a thread starts at the nice value of the
// one that starts it). A run started at nice 19 leaves nothing to lower: that
// thread goes up to 10 first where the system allows it (at 19 the checks
// still hold, with less to show).
TEST(thread_priority, lowers_the_calling_thread_alone)
{
    const int process = own_nice_value();
    std::thread([] {
        if (own_nice_value() == 19) {
            set_own_nice_value(10);
        }
        const int before = own_nice_value();
        bool lowered = false;
        int inside = 0;
        std::thread([&] {
            lowered = orvi::platform::lower_thread_priority();
            inside = own_nice_value();
        }).join();
        EXPECT_TRUE(lowered);
        EXPECT_EQ(inside, 19);
        EXPECT_EQ(own_nice_value(), before);
        // A thread started afterwards has the priority of the one that starts it.
        int later = 0;
        std::thread([&] { later = own_nice_value(); }).join();
        EXPECT_EQ(later, before);
    }).join();
    EXPECT_EQ(own_nice_value(), process);
}

} // namespace
