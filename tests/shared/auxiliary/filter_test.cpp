/*
 * Checks that filter returns copies of the elements its predicate accepts, in input order. The
 * predicate is called once per element on a by-value copy, and the input vector is left untouched
 * even when the predicate throws part way.
 */
#include "shared/auxiliary/filter.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orvi::auxiliary::filter;

struct record {
    int number;
    std::string name;
    bool operator==(const record& other) const { return number == other.number && name == other.name; }
};

// Tests that pass a copy of this vector compare the copy with it afterwards, so any change made
// through filter would show up.
const std::vector<record> input = {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}};

TEST(filter, selects_in_input_order)
{
    struct row {
        std::string name;
        std::function<bool(record)> predicate;
        std::vector<record> expected;
    };
    const std::vector<row> rows = {
        {"everything", [](record) { return true; }, input},
        {"nothing", [](record) { return false; }, {}},
        {"even", [](record r) { return r.number % 2 == 0; }, {{2, "b"}, {4, "d"}}},
        {"last", [](record r) { return r.name == "d"; }, {{4, "d"}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(filter(input, r.predicate), r.expected);
    }
}

TEST(filter, calls_predicate_once_per_element_on_a_copy)
{
    auto items = input;
    std::vector<int> calls;
    // The predicate takes record by value, so renaming r must not reach items, and calls records
    // the order in which elements are visited.
    const auto result = filter<record>(items, [&](record r) {
        calls.push_back(r.number);
        r.name = "changed";
        return r.number > 2;
    });
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(items, input);
    EXPECT_EQ(result, (std::vector<record>{{3, "c"}, {4, "d"}}));
}

TEST(filter, empty_input_or_predicate)
{
    int calls = 0;
    EXPECT_TRUE(filter<record>({}, [&](record) { return ++calls > 0; }).empty());
    EXPECT_EQ(calls, 0);

    // A default-constructed std::function holds no target, and filter only fails when it has to
    // call it: empty input still yields an empty result, while non-empty input raises
    // bad_function_call.
    const std::function<bool(record)> none;
    EXPECT_TRUE(filter<record>({}, none).empty());
    EXPECT_THROW(filter(input, none), std::bad_function_call);
}

TEST(filter, throwing_predicate_leaves_input_unchanged)
{
    auto items = input;
    EXPECT_THROW(filter<record>(items,
                                [](record r) {
                                    if (r.number == 3) {
                                        throw std::runtime_error("refused");
                                    }
                                    return true;
                                }),
                 std::runtime_error);
    EXPECT_EQ(items, input);
}

} // namespace
