#include "vpn_client/daemon/daemon.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "shared/platform/privileges.hpp"
#include "tests/support/controller_access.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/program_data.hpp"
#include "tests/support/scoped_environment.hpp"
#include "vpn_client/controller/controller_observers.hpp"
#include "vpn_client/status/status.hpp"

namespace {

using namespace std::chrono_literals;
using velmo::controller::controller_signal;

struct stop_case {
    const char* name;
    bool connected;       // the status is not idle when the signal comes
    bool answers;         // the controller announces disconnected
    bool waits_full_second;
};

// Long enough that a stop which waits it cannot pass for one that does not,
// however busy the machine.
constexpr auto long_wait = std::chrono::milliseconds(60000);

void PrintTo(const stop_case& c, std::ostream* os)
{
    *os << c.name;
}

class vpn_daemon : public orvi::test::program_data_test, public ::testing::WithParamInterface<stop_case> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(orvi::test::enter_private_network_namespace(), "");
        orvi::platform::override_administrator(true);
    }
    void TearDown() override
    {
        velmo::daemon::daemon::disconnect_wait() = std::chrono::milliseconds(1000);
        orvi::platform::override_administrator(std::nullopt);
    }

    template <typename Predicate>
    static bool eventually(Predicate done)
    {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

// The stop step waits for the controller's disconnected signal only while
// a connection is up, and then at most its wait (one second). Where it must
// not wait, the wait is a minute.
TEST_P(vpn_daemon, stop_step_waits_for_disconnected_at_most_a_second)
{
    const stop_case& c = GetParam();
    if (!c.waits_full_second) {
        velmo::daemon::daemon::disconnect_wait() = long_wait;
    }
    orvi::test::log_capture log;
    std::atomic<bool> constructed{false};
    std::atomic<int> result{-1};
    std::atomic<bool> ended{false};
    std::thread daemon_thread([&] {
        velmo::daemon::daemon daemon;
        constructed = true;
        result = daemon.start(0, nullptr);
        ended = true;
    });
    ASSERT_TRUE(eventually([&] { return constructed.load() && log.contains_text("[server_https] start"); }));
    if (c.connected) {
        orvi::test::emit_on_controller<controller_signal::active_request>(std::string("token"), std::string("id"),
                                                                          std::string("agent"), std::string("company"));
        ASSERT_FALSE(velmo::status::status::instance().is_idle());
    }

    if (c.waits_full_second) {
        // A controller that is busy for longer than the stop step waits.
        boost::asio::post(velmo::controller::testing_access::context(velmo::controller::controller::instance()),
                          [] { std::this_thread::sleep_for(1500ms); });
    }
    const auto signalled = std::chrono::steady_clock::now();
    std::raise(SIGTERM);
    ASSERT_TRUE(eventually([&] { return log.contains("[daemon] [velmod] received SIGTERM. Stopping..."); }));
    // Announced again and again: before the wait, during it and after it.
    while (c.answers && !ended) {
        orvi::test::emit_on_controller<controller_signal::disconnected>();
        std::this_thread::sleep_for(10ms);
    }
    daemon_thread.join();
    const auto took = std::chrono::steady_clock::now() - signalled;

    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(log.contains("[server_https] stopped"));
    EXPECT_TRUE(log.contains("[daemon] [velmod] stopped"));
    if (c.waits_full_second) {
        EXPECT_GE(took, 1s);
        EXPECT_LT(took, 30s) << "the wait ends";
    } else {
        EXPECT_LT(took, long_wait / 2) << "the stop did not wait";
    }
    // The wait's slot is gone: a late announcement reaches nothing of the daemon.
    orvi::test::emit_on_controller<controller_signal::disconnected>();
}

INSTANTIATE_TEST_SUITE_P(table, vpn_daemon,
                         ::testing::Values(stop_case{"idle", false, false, false},
                                           stop_case{"connected_and_disconnected", true, true, false},
                                           stop_case{"connected_no_answer", true, false, true}),
                         [](const ::testing::TestParamInfo<stop_case>& info) { return std::string(info.param.name); });

// The routes an earlier run left go on the controller's thread once the
// server answers: what is queued there after the start (a connection) waits
// for them.
TEST_F(vpn_daemon, serves_while_the_routes_of_an_earlier_run_go)
{
    const auto bin = program_data_.path() / "bin";
    const auto asked = bin / "asked";
    const auto release = bin / "release";
    orvi::test::write_file(bin / "ROUTE", "#!/bin/sh\n"
                                          ": > '" + asked.string() + "'\n"
                                          "while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\n"
                                          "echo ' OK!'\n");
    boost::filesystem::permissions(bin / "ROUTE", boost::filesystem::owner_all);
    orvi::test::scoped_environment_variable path("PATH");
    path.set(bin.string() + ":/usr/bin:/bin");
    const auto record = program_data_.data_directory() / "velmod_leftovers.txt";
    const std::string route_line = "route 192.168.7.0 255.255.255.0 10.8.0.1\n";
    orvi::test::write_file(record, "leftovers 1\n" + route_line);
    const std::string removed = "[leftovers] route of an earlier run removed: destination: 192.168.7.0";

    orvi::test::log_capture log;
    std::atomic<bool> constructed{false};
    std::thread daemon_thread([&] {
        velmo::daemon::daemon daemon;
        constructed = true;
        daemon.start(0, nullptr);
    });
    const bool serving = eventually([&] { return constructed.load() && log.contains_text("[server_https] start"); });
    EXPECT_TRUE(serving);
    EXPECT_FALSE(log.contains_text(removed)) << "the server waited for ROUTE";
    EXPECT_EQ(orvi::test::read_file(record), "leftovers 1\n" + route_line);
    std::atomic<bool> probe_ran{false};
    std::atomic<bool> removed_first{false};
    if (serving) {
        boost::asio::post(velmo::controller::testing_access::context(velmo::controller::controller::instance()),
                          [&] {
                              removed_first = log.contains_text(removed);
                              probe_ran = true;
                          });
    }
    orvi::test::write_file(release, "");
    EXPECT_TRUE(eventually([&] { return probe_ran.load(); }));
    EXPECT_TRUE(removed_first.load());
    EXPECT_TRUE(boost::filesystem::exists(asked));
    EXPECT_EQ(orvi::test::read_file(record), "leftovers 1\n");
    std::raise(SIGTERM);
    daemon_thread.join();
}

TEST_F(vpn_daemon, without_administrator_rights_nothing_starts)
{
    orvi::platform::override_administrator(false);
    orvi::test::log_capture log;
    int result = -1;
    std::thread daemon_thread([&] {
        velmo::daemon::daemon daemon;
        result = daemon.start(0, nullptr);
    });
    daemon_thread.join();
    EXPECT_EQ(result, velmo::daemon::daemon::not_administrator);
    EXPECT_TRUE(log.contains(boost::log::trivial::fatal, "[daemon] [velmod] no elevated privileges"));
    EXPECT_TRUE(log.contains(boost::log::trivial::debug, "[daemon] [velmod] exiting..."));
    EXPECT_TRUE(log.contains("[daemon] [velmod] stopped"));
    EXPECT_FALSE(log.contains("[server_https] starting..."));
    EXPECT_FALSE(log.contains_text("[logger]"));
}

} // namespace
