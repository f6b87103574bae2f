/*
 * Tests the controller singleton, whose work runs in handlers posted to its own thread through an
 * io context reached via testing_access. Disconnect posts its work and returns before that work
 * runs; when nothing is connected, the work logs a warning and emits no signal. A throwing handler
 * is logged and the thread keeps running. Stop waits for the running handler and drops the ones
 * still queued. Connects and disconnects that arrive while the thread is busy are reduced to the
 * newest connect and a bounded number of disconnects. At exit, the status singleton is destroyed
 * before the controller.
 */
#include "vpn_client/controller/controller.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/log/utility/setup/console.hpp>
#include <gtest/gtest.h>

#include "tests/support/controller_access.hpp"
#include "tests/support/log_capture.hpp"
#include "vpn_client/status/status.hpp"

namespace {

using boost::log::trivial::severity_level;
using orvi::test::drain_controller;
using orvi::test::emit_on_controller;
using orvi::test::run_on_controller;
using velmo::controller::controller;
using velmo::controller::controller_signal;
using velmo::controller::testing_access;

// The exact warning text, matched whole against captured log records.
const std::string not_connected = "[controller] cannot disconnect from agent: not connected";

// Records, for every emission of any of the 27 signals, its index and thread.
class emission_log {
public:
    // Expands one connect per signal index from 0 to count - 1, so every signal gets a slot.
    emission_log() { connect_all(std::make_index_sequence<controller_signal::count>{}); }
    // Disconnects every slot so the singleton controller never calls into a destroyed log after
    // the test ends.
    ~emission_log()
    {
        for (auto& c : connections_) {
            c.disconnect();
        }
    }

    // Returns a copy taken under the lock, since slots may still be appending from the controller
    // thread.
    std::vector<std::pair<std::size_t, boost::thread::id>> emissions() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return emissions_;
    }

private:
    // A comma fold over the indices; each generic lambda ignores the signal's arguments and
    // records its own compile-time index I.
    template <std::size_t... I>
    void connect_all(std::index_sequence<I...>)
    {
        (connections_.push_back(controller::instance().connect<I>([this](auto&&...) {
            std::lock_guard<std::mutex> lock(mutex_);
            emissions_.emplace_back(I, boost::this_thread::get_id());
        })),
         ...);
    }

    // Mutable so the const emissions() can still lock it.
    mutable std::mutex mutex_;
    std::vector<std::pair<std::size_t, boost::thread::id>> emissions_;
    std::vector<boost::signals2::connection> connections_;
};

// Chooses each signal's arguments by index: four strings for active_request, a status code for the
// five failure signals, and none for the rest.
template <std::size_t I>
void emit_signal()
{
    using velmo::status::code;
    if constexpr (I == controller_signal::active_request) {
        emit_on_controller<I>(std::string("token"), std::string("C"), std::string("A"), std::string("X"));
    } else if constexpr (I == controller_signal::api_discovery_failure ||
                         I == controller_signal::api_agent_information_failure ||
                         I == controller_signal::api_openvpn_configuration_failure ||
                         I == controller_signal::stunnel_connection_failure ||
                         I == controller_signal::openvpn_connection_failure) {
        emit_on_controller<I>(code::unknown_error);
    } else {
        emit_on_controller<I>();
    }
}

// The comma fold calls emit_signal in ascending index order, which the test below checks against
// the recorded indices.
template <std::size_t... I>
void emit_all(std::index_sequence<I...>)
{
    (emit_signal<I>(), ...);
}

} // namespace

TEST(controller, disconnect_when_idle_logs_the_warning_and_emits_nothing)
{
    orvi::test::log_capture log;
    emission_log emitted;

    // Called twice to show that a repeated idle disconnect warns again and still emits nothing.
    controller::instance().disconnect();
    controller::instance().disconnect();
    // The disconnect work runs on the controller thread, so the log is only complete after
    // draining.
    drain_controller();

    const auto records = log.records();
    std::size_t warnings = 0;
    for (const auto& r : records) {
        if (r.message == not_connected) {
            EXPECT_EQ(r.severity, severity_level::warning);
            ++warnings;
        }
    }
    // Exactly one warning per call: the two calls are not merged.
    EXPECT_EQ(warnings, 2u);
    EXPECT_TRUE(emitted.emissions().empty());
    EXPECT_TRUE(velmo::status::status::instance().is_idle());
}

TEST(controller, disconnect_returns_before_the_work_runs)
{
    orvi::test::log_capture log;
    auto& c = controller::instance();
    velmo::status::status::instance();

    // Called on the controller thread, the work still runs later.
    run_on_controller([&] {
        c.disconnect();
        // Even on the controller thread, disconnect only queues its work, so the warning is not
        // yet logged here.
        EXPECT_FALSE(log.contains(not_connected));
    });
    drain_controller();
    EXPECT_TRUE(log.contains(severity_level::warning, not_connected));
    log.clear();

    // Called while the controller thread is busy, it returns at once.
    std::promise<void> release;
    auto released = release.get_future().share();
    // Blocks the controller thread for up to 10 s until release is set. The lambda holds a
    // shared_future copy, so the wait does not depend on this scope.
    boost::asio::post(testing_access::context(c), [released] { released.wait_for(std::chrono::seconds(10)); });
    c.disconnect();
    EXPECT_FALSE(log.contains(not_connected));
    // Released before draining, otherwise the drain would wait behind the blocked handler.
    release.set_value();
    drain_controller();
    EXPECT_TRUE(log.contains(severity_level::warning, not_connected));
}

TEST(controller, every_signal_is_emitted_on_the_controller_thread)
{
    emission_log emitted;
    emit_all(std::make_index_sequence<controller_signal::count>{});

    const auto emissions = emitted.emissions();
    // An assert rather than an expect, because the loop below indexes by position.
    ASSERT_EQ(emissions.size(), controller_signal::count);
    const auto controller_thread = testing_access::thread_id(controller::instance());
    // The test thread must differ from the controller thread, or matching thread ids below would
    // prove nothing.
    EXPECT_NE(controller_thread, boost::this_thread::get_id());
    for (std::size_t i = 0; i < emissions.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(emissions[i].first, i);
        EXPECT_EQ(emissions[i].second, controller_thread);
    }
}

TEST(controller, a_failing_handler_does_not_end_the_thread)
{
    orvi::test::log_capture log;
    auto& context = testing_access::context(controller::instance());
    // One std::exception with a message and one thrown int. Only the first can add its text to the
    // logged error.
    boost::asio::post(context, [] { throw std::runtime_error("boom"); });
    boost::asio::post(context, [] { throw 42; });
    // Queued behind both throwing handlers, so its warning shows the thread survived them.
    controller::instance().disconnect();
    drain_controller();

    EXPECT_TRUE(log.contains(severity_level::error, "[controller] handler failed: boom"));
    EXPECT_TRUE(log.contains(severity_level::error, "[controller] handler failed"));
    EXPECT_TRUE(log.contains(severity_level::warning, not_connected));
}

TEST(controller, stop_ends_the_thread_and_drops_queued_work)
{
    orvi::test::log_capture log;
    auto& c = controller::instance();
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> started;
    std::atomic<bool> ran{false};
    // The first handler reports that it started and then blocks. The second one only records
    // whether it ever ran.
    boost::asio::post(testing_access::context(c), [&started, released] {
        started.set_value();
        released.wait_for(std::chrono::seconds(10));
    });
    boost::asio::post(testing_access::context(c), [&ran] { ran = true; });
    // Stop must begin while the first handler is known to be running.
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Stop is run on another thread because it waits for the blocked controller thread; the check
    // at 194 shows it has not yet returned.
    auto stopped = std::async(std::launch::async, [&c] { c.stop(); });
    // The queued handler may run only if the stop has not begun when the
    // first one returns: release it once the context is stopped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every millisecond, for up to 10 s, until stop has stopped the context.
    while (!testing_access::context(c).stopped() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(testing_access::context(c).stopped());
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(ran);
    // A second stop on the already stopped controller must also return.
    c.stop();
}

// Requests that arrive while the controller thread is busy: which connects
// start, by their controller identifier.
class request_burst : public ::testing::Test {
protected:
    // Records the controller identifier of each active_request. The scoped connection drops the
    // slot when the fixture is destroyed.
    request_burst()
    {
        velmo::status::status::instance();
        subscription_ = controller::instance().connect<controller_signal::active_request>(
            [this](const std::string&, const std::string& controller_id, const std::string&, const std::string&) {
                std::lock_guard<std::mutex> lock(mutex_);
                started_.push_back(controller_id);
            });
    }

    // Holds the controller thread until release().
    void hold()
    {
        std::promise<void> holding;
        auto held = holding.get_future();
        // release_ allows get_future only once, so hold can be used at most once per test.
        boost::asio::post(testing_access::context(controller::instance()),
                          [&holding, released = release_.get_future().share()] {
                              holding.set_value();
                              released.wait_for(std::chrono::seconds(30));
                          });
        // Returns only once the controller thread is inside the blocking handler, so later
        // requests really wait.
        ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    void release()
    {
        release_.set_value();
        // Each waiting request runs in a handler of its own, after what was
        // posted before it: as many drains as requests can wait, and one for
        // the disconnect a failed attempt queues.
        for (std::size_t i = 0; i < controller::waiting_disconnects + 3; ++i) {
            drain_controller();
        }
    }

    static void connect(const std::string& controller_id)
    {
        // An unknown sector ends each attempt at once, without the network.
        controller::instance().connect("token", "nosuchsector", "1", controller_id, "agent", "company");
    }

    std::vector<std::string> started() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }

    // Set once by release(); the handler posted by hold() waits on it.
    std::promise<void> release_;
    mutable std::mutex mutex_;
    std::vector<std::string> started_;
    boost::signals2::scoped_connection subscription_;
    orvi::test::log_capture log_;
};

TEST_F(request_burst, only_the_newest_waiting_connect_starts)
{
    hold();
    // 1500 connects queue while the thread is held. Only c1499 starts, because each newer waiting
    // connect replaces the older one.
    for (int i = 0; i < 1500; ++i) {
        connect("c" + std::to_string(i));
    }
    release();
    EXPECT_EQ(started(), std::vector<std::string>{"c1499"});
    // The one attempt ended as an unknown sector does.
    EXPECT_TRUE(velmo::status::status::instance().is_idle());
}

TEST_F(request_burst, a_disconnect_drops_the_waiting_connect_and_disconnects_are_bounded)
{
    hold();
    // before is queued first, and the disconnects that follow drop it, so only after starts.
    connect("before");
    // Of 1500 disconnects, only waiting_disconnects run, as the warning count below checks.
    for (int i = 0; i < 1500; ++i) {
        controller::instance().disconnect();
    }
    connect("after");
    release();
    EXPECT_EQ(started(), std::vector<std::string>{"after"});
    std::size_t warnings = 0;
    for (const auto& r : log_.records()) {
        warnings += r.message == not_connected ? 1 : 0;
    }
    // Two disconnects waited and each found nothing connected; the failed attempt ends without one.
    EXPECT_EQ(warnings, controller::waiting_disconnects);
}

// At exit the status document goes first; it must stop the controller's
// emissions before it is destroyed, and the controller logs last.
TEST(controller_death, exit_while_the_controller_emits_is_clean)
{
    // The child process must exit with code 0, and its log must show the status destructor line
    // before the controller destructor line.
    EXPECT_EXIT(
        {
            boost::log::add_console_log(std::cerr);
            auto& status = velmo::status::status::instance();
            status.connect<0>([](std::string) {});
            auto& c = controller::instance();
            // Keeps the controller thread busy inside the status document.
            struct loop {
                // Emits five signals, then posts itself again, so the controller thread is always
                // mid-emission when exit runs.
                controller* c;
                void operator()() const
                {
                    testing_access::emit<controller_signal::active_request>(*c, std::string("t"), std::string("C"),
                                                                            std::string("A"), std::string("X"));
                    testing_access::emit<controller_signal::api_discovery_pending>(*c);
                    testing_access::emit<controller_signal::api_discovery_success>(*c);
                    testing_access::emit<controller_signal::connected>(*c);
                    testing_access::emit<controller_signal::disconnected>(*c);
                    boost::asio::post(testing_access::context(*c), *this);
                }
            };
            boost::asio::post(testing_access::context(c), loop{&c});
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "\\[status\\] ~status(.|\n)*\\[controller\\] ~controller");
}
