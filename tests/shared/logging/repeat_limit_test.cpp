/*
 * Drives orvi::logging::repeat_limit through a scripted timeline. Each kind of line may be written
 * burst times at once, then one line per interval. Every admitted line reports through its held
 * argument how many lines of that kind were refused since the last written one. A second test
 * fills the table of kinds and checks that the overflow shares one allowance. A third test goes
 * through log_repeated with the real clock and a log_capture.
 */
#include "shared/logging/repeat_limit.hpp"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace {

using orvi::logging::repeat_limit;
using namespace std::chrono_literals;

// One step offers lines of kind all at time start + at. The steps run in order against one
// repeat_limit, so each row depends on the rows before it.
struct step {
    const char* name;
    std::string kind;
    std::chrono::milliseconds at;
    unsigned lines;       // lines of kind offered at once
    unsigned written;     // of them written
    std::uint64_t held;   // count named by the first written one
};

TEST(repeat_limit_test, a_kind_writes_its_burst_then_one_line_a_second_and_counts_the_rest)
{
    const unsigned burst = repeat_limit::burst;
    const std::vector<step> steps = {
        {"a burst is written whole", "access 404", 0ms, burst, burst, 0},
        {"past it, lines are counted", "access 404", 0ms, 100, 0, 0},
        {"another kind has its own burst", "on_handshake 1", 10ms, burst, burst, 0},
        {"before the interval, still counted", "access 404", 999ms, 1, 0, 0},
        {"one line an interval, naming the lines held back", "access 404", 1000ms, 3, 1, 101},
        {"the next interval names those after it", "access 404", 2000ms, 1, 1, 2},
        {"a quiet kind earns its burst back", "access 404", 60000ms, burst + 1, burst, 0},
        {"and counts again past it", "access 404", 61000ms, 1, 1, 1},
    };
    repeat_limit limit;
    // Times are passed to admit explicitly as start plus an offset, so the first test never
    // sleeps.
    const auto start = repeat_limit::clock::now();
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        unsigned written = 0;
        std::uint64_t first_held = 0;
        for (unsigned i = 0; i < s.lines; ++i) {
            std::uint64_t held = 0;
            if (limit.admit(s.kind, held, start + s.at)) {
                // Only the first admitted line of a step records its held count. At 1000ms it
                // names the 100 lines past the burst plus the one at 999ms, giving 101. The other
                // two lines of that step are counted toward the 2000ms line.
                if (written++ == 0) {
                    first_held = held;
                }
            }
        }
        EXPECT_EQ(written, s.written);
        EXPECT_EQ(first_held, s.held);
    }
}

TEST(repeat_limit_test, kinds_past_the_limit_share_one_count)
{
    repeat_limit limit;
    const auto now = repeat_limit::clock::now();
    std::uint64_t held = 0;
    // Every kind spends its burst, so none can be forgotten.
    for (std::size_t k = 0; k < repeat_limit::kind_limit; ++k) {
        for (unsigned i = 0; i < repeat_limit::burst; ++i) {
            ASSERT_TRUE(limit.admit("kind " + std::to_string(k), held, now));
        }
    }
    unsigned written = 0;
    for (int k = 0; k < 1000; ++k) {
        // With the table of kinds full, these new kinds fall into one shared count, so all 1000
        // together get at most one burst.
        written += limit.admit("new kind " + std::to_string(k), held, now) ? 1 : 0;
    }
    EXPECT_LE(written, repeat_limit::burst);
    // Once the known kinds are quiet again they make room.
    EXPECT_TRUE(limit.admit("a later kind", held, now + 60s));
}

TEST(repeat_limit_test, a_written_line_names_the_lines_held_back)
{
    orvi::test::log_capture log;
    for (unsigned i = 0; i < repeat_limit::burst + 5; ++i) {
        orvi::logging::log_repeated(boost::log::trivial::error, "test kind", [] { return "[test] failed"; });
    }
    EXPECT_EQ(log.messages().size(), repeat_limit::burst);
    // Real time must pass here because log_repeated reads the clock itself. The 5 lines refused
    // past the burst are then named in the next written message.
    std::this_thread::sleep_for(repeat_limit::interval);
    orvi::logging::log_repeated(boost::log::trivial::error, "test kind", [] { return "[test] failed"; });
    EXPECT_EQ(log.messages().back(), "[test] failed (5 similar lines not written)");
}

} // namespace
