#include "shared/process/stunnel/monitor.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include <boost/asio/read_until.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "shared/platform/process.hpp"
#include "tests/shared/process/monitor_fixture.hpp"
#include "tests/shared/process/recorded_lines.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_census.hpp"
#include "tests/support/program_data.hpp"

namespace {

using namespace std::chrono_literals;
using stunnel_signal = orvi::process::stunnel::monitor_signal;
using orvi::test::program_places;
using orvi::test::recorded_lines;

const boost::filesystem::path tstunnel_launcher = boost::filesystem::path(ORVI_LAUNCHER_DIR) / "stunnel" / "tstunnel";

// The line stunnel logs once it has read its configuration.
const std::string configured = "2024.09.24 10:00:00 LOG5[ui]: Configuration successful";

// The events must outlive the monitor: its reader thread emits until it is gone.
void record_stunnel(orvi::process::stunnel::monitor& monitor, recorded_lines& events)
{
    monitor.connect<stunnel_signal::pending>([&events] { events.add("pending"); });
    monitor.connect<stunnel_signal::active>([&events] { events.add("active"); });
    monitor.connect<stunnel_signal::failure>(
        [&events](velmo::status::code code) { events.add("failure " + std::to_string(static_cast<int>(code))); });
}

TEST(stunnel_monitor, classifies_lines)
{
    struct row {
        bool on_stdout;
        std::string line;
        std::vector<std::string> events;
        bool error_line; // "tstunnel: error: " and the line
    };
    using v = std::vector<std::string>;
    const std::vector<row> rows = {
        {true, "2024.09.24 10:00:00 LOG5[ui]: Configuration successful", v{"active"}, false},
        // The log stunnel dumps when it fails to start, and text from a
        // peer or a setting within a line, are no status.
        {true, "[.] Configuration successful", v{}, false},
        {true, "Configuration successful", v{}, false},
        {true, "2024.09.24 10:00:00 LOG5[0]: Configuration successful", v{}, false},
        {true, "2024.09.24 10:00:00 LOG5[0]: x 2024.09.24 10:00:00 LOG5[ui]: Configuration successful", v{}, false},
        {true, "2024.09.24 10:00:00 LOG5[ui]: Configuration successful x", v{}, false},
        {true, "configuration successful", v{}, false},
        {true, "[!] Configuration failed", v{}, false},
        {false, "2024.09.24 10:00:00 LOG5[ui]: Configuration successful", v{}, false},
        {false, "[!] 3:2: \"bogus = 1\": Specified option name is not valid here", v{"failure 610"}, true},
        {false, "[!] Binding service [x] failed", v{"failure 610"}, true},
        {false, "tstunnel: [!] stunnel4 not found on PATH", v{"failure 610"}, true},
        {false, "x[!]", v{}, false},
        {false, "2024.09.24 10:00:00 LOG3[0]: CN=[!] x", v{}, false},
        {false, "[ ] Deallocating temporary section defaults", v{}, false},
        {false, "[!\x1b]", v{}, false},
    };
    program_places places(std::nullopt);
    places.put("stunnel/bin/tstunnel", "#!/bin/sh\n");
    recorded_lines events;
    orvi::process::stunnel::monitor monitor({});
    ASSERT_EQ(monitor.child_name(), "tstunnel");
    record_stunnel(monitor, events);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        orvi::test::log_capture log;
        const auto before = events.size();
        if (r.on_stdout) {
            monitor.on_stdout_line(r.line);
        } else {
            monitor.on_stderr_line(r.line);
        }
        const auto after = events.lines();
        EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<long>(before), after.end()), r.events);
        EXPECT_EQ(log.contains(boost::log::trivial::error, "[process_monitor] tstunnel: error: " + r.line),
                  r.error_line);
    }
}

TEST(stunnel_monitor, finds_the_executable)
{
    const auto bin = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("bin %%%%%%");
    orvi::test::write_file(bin / "tstunnel", "#!/bin/sh\n");
    ::chmod((bin / "tstunnel").c_str(), 0755);
    {
        program_places places("/nonexistent:" + bin.string());
        EXPECT_EQ(orvi::process::stunnel::find_stunnel_executable(), bin / "tstunnel");
        const auto installed = places.put("stunnel/bin/tstunnel", "#!/bin/sh\n");
        EXPECT_EQ(orvi::process::stunnel::find_stunnel_executable(), installed);
    }
    boost::filesystem::remove_all(bin);
}

TEST(stunnel_monitor, missing_executable_fails_with_611_without_a_log_line)
{
    program_places places("/nonexistent");
    orvi::test::log_capture log;
    const int children = orvi::test::child_process_count();
    recorded_lines events;
    orvi::process::stunnel::monitor monitor({"x.stun"});
    EXPECT_TRUE(monitor.executable_path().empty());
    record_stunnel(monitor, events);
    EXPECT_FALSE(monitor.start());
    EXPECT_EQ(events.lines(), (std::vector<std::string>{"pending", "failure 611"}));
    EXPECT_EQ(orvi::test::child_process_count(), children);
    EXPECT_FALSE(log.contains_text("not found"));
}

TEST(stunnel_monitor, second_start_emits_pending_and_starts_nothing)
{
    program_places places(std::nullopt);
    places.put("stunnel/bin/tstunnel", "#!/bin/sh\necho '" + configured + "'\nexec sleep 20\n");
    const int children = orvi::test::child_process_count();
    recorded_lines events;
    orvi::process::stunnel::monitor monitor({"x.stun"});
    record_stunnel(monitor, events);
    ASSERT_TRUE(monitor.start());
    ASSERT_TRUE(events.wait_for("active"));
    EXPECT_TRUE(monitor.start());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(events.lines(), (std::vector<std::string>{"pending", "active", "pending"}));
    EXPECT_EQ(orvi::test::child_process_count(), children + 1);
}

// Signals stop before the destructor releases them, while lines still arrive.
TEST(stunnel_monitor, destruction_while_lines_arrive)
{
    program_places places(std::nullopt);
    places.put("stunnel/bin/tstunnel",
               "#!/bin/sh\nwhile :; do echo '" + configured + "'; echo '[!] oops' >&2; done\n");
    const int children = orvi::test::child_process_count();
    for (int round = 0; round < 5; ++round) {
        auto count = std::make_shared<std::atomic<int>>(0);
        {
            orvi::process::stunnel::monitor monitor({"x.stun"});
            monitor.connect<stunnel_signal::active>([count] { ++*count; });
            monitor.connect<stunnel_signal::failure>([count](velmo::status::code) { ++*count; });
            ASSERT_TRUE(monitor.start());
            for (int i = 0; i < 500 && *count < 50 * (round + 1); ++i) {
                std::this_thread::sleep_for(2ms);
            }
        }
        const int after = *count;
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(*count, after);
        EXPECT_GT(after, 0);
    }
    EXPECT_EQ(orvi::test::child_process_count(), children);
}

// Debian's stunnel4 through our launcher.
TEST(stunnel_run, real_stunnel_reports_success_and_errors)
{
    ASSERT_TRUE(boost::filesystem::exists(tstunnel_launcher));
    orvi::test::temporary_program_data data;
    const auto folder = data.path() / "VPN Client";
    const auto port = std::to_string(orvi::test::free_tcp_port());
    struct row {
        std::string name;
        std::string file;
        std::string outcome;
    };
    const std::vector<row> rows = {
        {"good",
         "sslVersion = all\r\nsocket = l:TCP_NODELAY=1\r\nsocket = r:TCP_NODELAY=1\r\n[openvpn]\r\nclient = yes\r\n"
         "accept = 127.0.0.1:" + port + "\r\nconnect = 127.0.0.1:9\r\n",
         "active"},
        {"bad option", "bogus = 1\r\n[openvpn]\r\nclient = yes\r\n", "failure 610"},
        {"missing file", "", "failure 610"},
    };
    program_places places(orvi::test::system_path);
    places.link("stunnel/bin/tstunnel", tstunnel_launcher);
    const int children = orvi::test::child_process_count();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto path = folder / "vpn_client_stunnel_configuration.stun";
        boost::filesystem::remove(path);
        if (!r.file.empty()) {
            orvi::test::write_file(path, r.file);
        }
        const auto before = r.file.empty() ? std::string() : orvi::test::read_file(path);
        recorded_lines events;
        {
            orvi::process::stunnel::monitor monitor({path.string()});
            record_stunnel(monitor, events);
            ASSERT_TRUE(monitor.start());
            EXPECT_TRUE(events.wait_for(r.outcome));
        }
        EXPECT_EQ(events.lines().front(), "pending");
        if (!r.file.empty()) {
            EXPECT_EQ(orvi::test::read_file(path), before);
        }
        EXPECT_EQ(orvi::test::child_process_count(), children);
    }
}

// The launcher is stunnel itself: ending it ends stunnel and leaves nothing.
TEST(stunnel_launcher, sigterm_ends_stunnel)
{
    orvi::test::temporary_program_data data;
    const auto path = data.path() / "a b.stun";
    orvi::test::write_file(path, "[openvpn]\nclient = yes\naccept = 127.0.0.1:" +
                                     std::to_string(orvi::test::free_tcp_port()) + "\nconnect = 127.0.0.1:9\n");
    orvi::test::scoped_environment search("PATH", orvi::test::system_path);
    boost::asio::io_context context;
    orvi::platform::output_pipe out(context);
    orvi::platform::output_pipe err(context);
    orvi::platform::child_process child(tstunnel_launcher, {path.string()}, out, err);
    std::string text;
    boost::system::error_code error;
    boost::asio::read_until(out.reader(), boost::asio::dynamic_buffer(text), "Configuration successful", error);
    ASSERT_FALSE(error) << text;
    ASSERT_EQ(::kill(child.id(), SIGTERM), 0);
    // A clean exit, or the signal itself when it came before stunnel's handler.
    const int code = child.wait();
    EXPECT_TRUE(code == 0 || code == 128 + SIGTERM) << code;
    for (int i = 0; i < 250 && orvi::test::process_group_alive(child.id()); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(orvi::test::process_group_alive(child.id()));
}

TEST(stunnel_launcher, missing_stunnel4_is_an_error)
{
    program_places places("/nonexistent");
    places.link("stunnel/bin/tstunnel", tstunnel_launcher);
    recorded_lines events;
    orvi::test::log_capture log;
    {
        orvi::process::stunnel::monitor monitor({"x.stun"});
        record_stunnel(monitor, events);
        ASSERT_TRUE(monitor.start());
        EXPECT_TRUE(events.wait_for("failure 610"));
    }
    EXPECT_TRUE(log.contains_text("tstunnel: [!] stunnel4 not found on PATH"));
}

} // namespace
