#include "shared/auxiliary/singleton.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::atomic<int> constructions{0};

class counted : public orvi::auxiliary::singleton<counted> {
    friend class orvi::auxiliary::singleton<counted>;
    counted()
    {
        ++constructions;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
};

std::atomic<int> attempts{0};

class flaky : public orvi::auxiliary::singleton<flaky> {
    friend class orvi::auxiliary::singleton<flaky>;
    flaky()
    {
        if (++attempts == 1) {
            throw std::runtime_error("first attempt fails");
        }
    }
};

} // namespace

TEST(singleton, concurrent_first_use_constructs_once)
{
    std::vector<std::thread> threads;
    std::vector<counted*> seen(8, nullptr);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = &counted::instance(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(constructions.load(), 1);
    for (auto* p : seen) {
        EXPECT_EQ(p, seen.front());
    }
}

TEST(singleton, throwing_constructor_leaves_no_object_and_is_retried)
{
    EXPECT_THROW(flaky::instance(), std::runtime_error);
    flaky& first = flaky::instance();
    EXPECT_EQ(&first, &flaky::instance());
    EXPECT_EQ(attempts.load(), 2);
}
