// Which connection gives its place to a fresh one, on times given: what
// counts is how long each has held its place; answers go last.
#include "shared/connection/https/server/room_choice.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using orvi::connection::https::server::room_choice;
using orvi::connection::https::server::stage;
using clock_type = std::chrono::steady_clock;

struct held_place {
    stage where;
    std::chrono::milliseconds held;  // how long it has held its place
    std::chrono::milliseconds taken; // how long since its client took bytes of its answer
};

struct choice_case {
    const char* name;
    std::vector<held_place> places;
    std::optional<std::size_t> backlog;
    std::optional<std::size_t> chosen = std::nullopt;          // index into places
    std::optional<std::chrono::milliseconds> next = std::nullopt; // from now, when none is chosen
};

void PrintTo(const choice_case& c, std::ostream* os)
{
    *os << c.name;
}

class room_choice_table : public ::testing::TestWithParam<choice_case> {
};

TEST_P(room_choice_table, takes_the_place_held_longest_answers_last)
{
    const auto& c = GetParam();
    const auto now = clock_type::now();
    room_choice<std::size_t> choice(now, c.backlog, 256);
    for (std::size_t i = 0; i < c.places.size(); ++i) {
        choice.consider(i, c.places[i].where, now - c.places[i].held, now - c.places[i].taken);
    }
    EXPECT_EQ(choice.chosen(), c.chosen);
    if (!c.chosen) {
        const auto next = choice.next();
        ASSERT_EQ(next.has_value(), c.next.has_value());
        if (next) {
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*next - now), *c.next);
        }
    }
}

const std::vector<choice_case> choice_cases{
    {"idle_goes_at_once_before_an_older_wait", {{stage::websocket, 5s, 5s}, {stage::idle, 1ms, 1ms}}, {}, 1},
    {"of_those_owing_nothing_the_one_held_longest",
     {{stage::idle, 1s, 0ms}, {stage::idle, 3s, 0ms}, {stage::closing, 2s, 0ms}},
     {},
     1},
    {"closing_goes_at_once", {{stage::opening, 5s, 5s}, {stage::closing, 0ms, 0ms}}, {}, 1},
    // A client's step counts from when it took its place, not from when it
    // last did something.
    {"a_wait_goes_after_its_grace_only", {{stage::opening, 150ms, 0ms}}, {}, std::nullopt, 50ms},
    {"of_the_waits_past_their_grace_the_one_held_longest",
     {{stage::opening, 2s, 0ms}, {stage::request, 3s, 0ms}, {stage::websocket, 1500ms, 0ms}},
     {},
     1},
    {"a_shallow_backlog_leaves_the_whole_grace", {{stage::opening, 300ms, 0ms}}, 40, std::nullopt, 700ms},
    {"a_deep_backlog_shortens_it", {{stage::opening, 300ms, 0ms}}, 2000, 0},
    {"silent_down_to_its_own_shorter_grace", {{stage::silent, 150ms, 0ms}, {stage::opening, 150ms, 0ms}}, 2000, 0},
    {"an_answer_goes_after_every_wait_past_its_grace",
     {{stage::answer, 10s, 10s}, {stage::opening, 2s, 0ms}},
     {},
     1},
    {"without_other_waits_the_answer_that_took_nothing_longest_goes_at_once",
     {{stage::answer, 5s, 100ms}, {stage::answer, 1s, 300ms}, {stage::busy, 9s, 9s}},
     {},
     1},
    {"a_reading_answer_stays_while_a_wait_is_in_its_grace",
     {{stage::answer, 9s, 100ms}, {stage::opening, 50ms, 0ms}},
     {},
     std::nullopt,
     150ms},
    {"an_unread_answer_goes_before_waits_in_their_grace",
     {{stage::answer, 9s, 5500ms}, {stage::opening, 50ms, 0ms}},
     {},
     0},
    {"busy_never", {{stage::busy, 10s, 10s}}, {}, std::nullopt, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(table, room_choice_table, ::testing::ValuesIn(choice_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
