/*
 * Exercises observable through component, whose methods emit one signal of a three-signal tuple by
 * index. Slots connected without a context run inside emit, in connection order. Slots connected
 * with an io_context are posted and run only when the context runs, with the arguments as they
 * were at emission. A queued handler survives a later disconnect, and exceptions from posted slots
 * are logged rather than thrown out of run.
 */
#include "shared/auxiliary/observable.hpp"

#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace {

using bundle = std::tuple<boost::signals2::signal<void(std::string)>, boost::signals2::signal<void(int, std::string)>,
                          boost::signals2::signal<void()>>;

class component : public orvi::auxiliary::observable<bundle> {
public:
    void text(std::string s) { emit<0>(std::move(s)); }
    void pair(int n, const std::string& s) { emit<1>(n, s); }
    void tick() { emit<2>(); }
};

} // namespace

TEST(observable, emitting_without_slots_does_nothing)
{
    component c;
    c.text("nobody listens");
    c.tick();
}

TEST(observable, direct_slots_run_inside_the_emission_in_connection_order)
{
    component c;
    std::vector<std::string> calls;
    c.connect<0>([&](const std::string& s) { calls.push_back("first " + s); });
    c.connect<0>([&](const std::string& s) { calls.push_back("second " + s); });
    c.text("x");
    EXPECT_EQ(calls, (std::vector<std::string>{"first x", "second x"}));
}

TEST(observable, posted_slot_runs_later_with_the_values_of_the_emission)
{
    component c;
    boost::asio::io_context context;
    std::vector<std::string> calls;
    c.connect<1>(context, [&](int n, std::string s) { calls.push_back(std::to_string(n) + s); });
    {
        std::string value = "before";
        c.pair(1, value);
        value = "after";
    }
    EXPECT_TRUE(calls.empty());
    // run returns once the queue is empty, since nothing else keeps the context busy.
    context.run();
    EXPECT_EQ(calls, (std::vector<std::string>{"1before"}));
}

TEST(observable, posted_slot_is_never_run_inline_on_the_context_thread)
{
    component c;
    boost::asio::io_context context;
    bool ran = false;
    bool inline_call = false;
    c.connect<2>(context, [&] { ran = true; });
    // The emission happens on the context thread itself; inline_call reads ran right after tick,
    // so it stays false only if the slot was queued instead of called there.
    boost::asio::post(context, [&] {
        c.tick();
        inline_call = ran;
    });
    context.run();
    EXPECT_FALSE(inline_call);
    EXPECT_TRUE(ran);
}

TEST(observable, disconnect_after_emission_still_runs_that_handler_only)
{
    component c;
    boost::asio::io_context context;
    int runs = 0;
    auto connection = c.connect<2>(context, [&] { ++runs; });
    c.tick();
    // The first handler is already queued, so disconnect only stops the second tick from queuing
    // another.
    connection.disconnect();
    c.tick();
    context.run();
    EXPECT_EQ(runs, 1);
}

TEST(observable, posted_slot_exception_does_not_end_the_thread)
{
    orvi::test::log_capture logs;
    component c;
    boost::asio::io_context context;
    int after = 0;
    c.connect<0>(context, [](const std::string&) { throw std::runtime_error("boom"); });
    c.connect<0>(context, [&](const std::string&) { ++after; });
    c.text("x");
    // The second slot is counted only if run carries on past the first slot's exception, and the
    // message must appear in the captured log.
    std::thread runner([&] { context.run(); });
    runner.join();
    EXPECT_EQ(after, 1);
    EXPECT_TRUE(logs.contains_text("boom"));
}
