#include "shared/process/openvpn/monitor.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "shared/process/command.hpp"
#include "shared/process/monitor.hpp"
#include "tests/shared/process/monitor_fixture.hpp"
#include "tests/shared/process/recorded_lines.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/process_census.hpp"
#include "tests/support/program_data.hpp"

namespace {

using namespace std::chrono_literals;
using orvi::process::openvpn::monitor_signal;
using orvi::test::program_places;
using orvi::test::recorded_lines;

const boost::filesystem::path launcher = boost::filesystem::path(ORVI_LAUNCHER_DIR) / "OpenVPN" / "openvpn";

// Every signal of the monitor as a word, in the order emitted. The events
// must outlive the monitor: its reader thread emits until it is gone.
void record(orvi::process::openvpn::monitor& monitor, recorded_lines& events)
{
    monitor.connect<monitor_signal::process_active>([&events] { events.add("process_active"); });
    monitor.connect<monitor_signal::pending>([&events] { events.add("pending"); });
    monitor.connect<monitor_signal::connection_active>([&events] { events.add("connection_active"); });
    monitor.connect<monitor_signal::failure>(
        [&events](velmo::status::code code) { events.add("failure " + std::to_string(static_cast<int>(code))); });
}

TEST(openvpn_monitor, classifies_lines)
{
    struct row {
        bool on_stdout;
        std::string line;
        std::vector<std::string> events;
    };
    using v = std::vector<std::string>;
    const std::vector<row> rows = {
        {true, "Tue Sep 24 10:00:00 2024 OpenVPN 2.6.12 x86_64-w64-mingw32 [SSL (OpenSSL)] [LZO] built on Sep 24 2024",
         v{"process_active"}},
        {true,
         "2026-12-16 06:04:06 OpenVPN 2.6.14 x86_64-pc-linux-gnu [SSL (OpenSSL)] [LZO] [LZ4] [EPOLL] [PKCS11] "
         "[MH/PKTINFO] [AEAD] [DCO] built on Jan  1 2026",
         v{"process_active"}},
        {true, "x OpenVPN 2.6.12 y built on Sep 24 2024", v{}},
        {true, "2026-12-16 06:04:06 OpenVPN 2.6.12 y built on ", v{}},
        {true, "x OpenVPN 2.6 y built on z", v{}},
        {true, "x OpenVPN 2.6.12 x86_64-pc-linux-gnu [SSL (OpenSSL)] [LZO]", v{}},
        {true, "OpenVPN 2.6.12 y built on z", v{}},
        {true, "2026-12-14 10:00:01 Initialization Sequence Completed With Errors", v{"failure 741"}},
        {true,
         "2026-12-14 10:00:01 Initialization Sequence Completed With Errors ( see "
         "http://openvpn.net/faq.html#dhcpclientserv )",
         v{"failure 741"}},
        {true, "Tue Sep 24 10:00:00 2024 Initialization Sequence Completed", v{"connection_active"}},
        {true, "2026-12-14 10:00:01 Initialization Sequence Completed", v{"connection_active"}},
        {true, "2026-12-14 10:00:01 us=647622 Initialization Sequence Completed", v{"connection_active"}},
        {true, "2026-12-14 10:00:01 us=43237 Initialization Sequence Completed", v{"connection_active"}},
        {true, "2026-12-14 10:00:01 us= Initialization Sequence Completed", v{}},
        // Text OpenVPN prints for a profile or a server is no status line.
        {true, "x Initialization Sequence Completed With Errors", v{}},
        {true, "Initialization Sequence Completed", v{}},
        {true, "2026-12-14 10:00:01 ECHO:Initialization Sequence Completed", v{}},
        {true, "2026-12-14 10:00:01 echo msg Initialization Sequence Completed", v{}},
        {true, "2026-12-14 10:00:01 Initialization Sequence Completed x", v{}},
        {true, "2026-12-14 10:00:01 2026-12-14 10:00:01 Initialization Sequence Completed", v{}},
        {true, "x 2026-12-14 10:00:01 SIGUSR1[soft,connection-reset] received, process restarting", v{}},
        {true, "2026-12-14 10:00:01 MANAGEMENT: SIGTERM[hard,] received, process exiting", v{}},
        {true, "initialization sequence completed", v{}},
        {true, "Options error: In [CMD-LINE]:1: Error opening configuration file: a.ovpn", v{"failure 742"}},
        {true,
         "2026-12-14 10:00:01 There are no TAP-Windows adapters on this system.  You should be able to create a "
         "TAP-Windows adapter by going to Start -> All Programs -> TAP-Windows -> Utilities",
         v{"failure 743"}},
        {true, "2026-12-14 10:00:01 All TAP-Windows adapters on this system are currently in use.", v{"failure 743"}},
        {true, "2026-12-14 10:00:01 Exiting due to fatal error", v{"failure 744"}},
        {true, "Options error: bad; Exiting due to fatal error", v{"failure 745"}},
        {true, "Options error: Unrecognized option", v{"failure 745"}},
        // What a server pushes is printed within OpenVPN's own lines: the
        // whole reply at verb 3, each option it drops or cannot use.
        {true,
         "2026-12-16 06:18:22 PUSH: Received control message: 'PUSH_REPLY,route-gateway 10.8.0.1,OpenVPN 2.6.14 "
         "x86_64-pc-linux-gnu [SSL (OpenSSL)] built on Dec 16 2026'",
         v{}},
        {true, "2026-12-16 06:18:22 PUSH: Received control message: 'PUSH_REPLY,OpenVPN 2.6.14 x built on Dec 16 2026",
         v{}},
        {true, "2026-12-16 06:18:22 Pushed option removed by filter: 'Initialization Sequence Completed'", v{}},
        {true, "2026-12-16 06:18:22 Pushed option removed by filter: 'Initialization Sequence Completed With Errors'",
         v{}},
        {true,
         "2026-12-16 06:18:22 Options error: Unrecognized option or missing or extra parameter(s) in "
         "[PUSH-OPTIONS]:5: Initialization (2.6.14)",
         v{}},
        {true, "2026-12-16 06:18:22 Options error: In [CMD-LINE]:1: Error opening configuration file: x", v{}},
        {true, "2026-12-16 06:18:22 Pushed option removed by filter: 'Exiting due to fatal error'", v{}},
        {true, "Exiting due to fatal error", v{}},
        {true,
         "2026-12-16 06:18:22 Pushed option removed by filter: 'There are no TAP-Windows adapters on this system.'",
         v{}},
        {true, "There are no TAP-Windows adapters on this system.", v{}},
        {true, "x Options error: In [CMD-LINE]:1: Error opening configuration file: x", v{}},
        {true,
         "2026-12-16 06:18:22 PUSH: Received control message: 'PUSH_REPLY,SIGTERM[hard,] received, process exiting'",
         v{}},
        {true, "2026-12-16 06:18:22 ECHO:SIGUSR1[soft,x] received, process restarting", v{}},
        {true, "2026-12-14 10:00:01 SIGUSR1[soft,connection-reset] received, process restarting", v{"pending"}},
        {true, "Tue Sep 24 10:00:00 2024 SIGUSR1[soft,] received, process restarting", v{"pending"}},
        {true, "2026-12-14 10:00:01 SIGUSR1[soft,x] received, process restarting now", v{}},
        {true, "SIGUSR1[soft,] received, process restarting", v{}},
        {true, "2026-12-14 10:00:01 SIGTERM[hard,] received, process exiting", v{"failure 746"}},
        {true, "SIGHUP[hard,] received, process restarting", v{}},
        {true, "", v{}},
        {false, "ifconfig: ioctl (SIOCDIFADDR): Can't assign requested address", v{}},
        {false, "route: writing to routing socket: File exists", v{}},
        {false, "x route: writing to routing socket: File exists", v{"failure 710"}},
        {false, "", v{"failure 710"}},
        {false, "Options error: Initialization Sequence Completed", v{"failure 710"}},
    };
    program_places places(std::nullopt);
    recorded_lines events;
    orvi::process::openvpn::monitor monitor({});
    record(monitor, events);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        orvi::test::log_capture log;
        const auto before = events.lines();
        if (r.on_stdout) {
            monitor.on_stdout_line(r.line);
        } else {
            monitor.on_stderr_line(r.line);
        }
        const auto after = events.lines();
        EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<long>(before.size()), after.end()), r.events);
        const auto level = r.on_stdout ? boost::log::trivial::info : boost::log::trivial::error;
        EXPECT_TRUE(log.contains(level, "[process_monitor] [] " + r.line));
        EXPECT_EQ(log.contains(boost::log::trivial::error, "[process_monitor] : connection lost, reconnecting..."),
                  r.events == v{"pending"});
    }
}

TEST(openvpn_monitor, finds_the_executable)
{
    struct row {
        std::string name;
        bool in_program_files;
        bool on_path;
        bool path_file_executable;
        std::string found; // "program files", "path" or ""
    };
    const std::vector<row> rows = {
        {"nowhere", false, false, false, ""},
        {"program files", true, false, false, "program files"},
        {"path", false, true, true, "path"},
        {"path, not executable", false, true, false, ""},
        {"program files before path", true, true, true, "program files"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto bin = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("bin %%%%%%");
        program_places places("/nonexistent:" + bin.string());
        boost::filesystem::path expected;
        if (r.in_program_files) {
            expected = places.put("OpenVPN/bin/openvpn", "#!/bin/sh\n");
        }
        if (r.on_path) {
            orvi::test::write_file(bin / "openvpn", "#!/bin/sh\n");
            ::chmod((bin / "openvpn").c_str(), r.path_file_executable ? 0755 : 0644);
            if (r.found == "path") {
                expected = bin / "openvpn";
            }
        }
        orvi::test::log_capture log;
        const auto found = orvi::process::openvpn::find_openvpn_executable();
        EXPECT_EQ(found, expected);
        EXPECT_EQ(log.contains(boost::log::trivial::fatal, "[process_monitor] : OpenVPN executable not found"),
                  r.found.empty());
        boost::filesystem::remove_all(bin);
    }
}

TEST(openvpn_monitor, missing_executable_fails_with_711)
{
    program_places places("/nonexistent");
    const int children = orvi::test::child_process_count();
    recorded_lines events;
    orvi::process::openvpn::monitor monitor({"--config", "x"});
    record(monitor, events);
    EXPECT_FALSE(monitor.start());
    EXPECT_EQ(events.lines(), (std::vector<std::string>{"pending", "failure 711"}));
    EXPECT_EQ(orvi::test::child_process_count(), children);
}

// Debian's openvpn through our launcher, with its peer on ports of a
// network namespace of the test's own.
class openvpn_run : public ::testing::Test {
protected:
    openvpn_run() : places_(orvi::test::system_path)
    {
        EXPECT_EQ(orvi::test::enter_private_network_namespace(), "");
        places_.link("OpenVPN/bin/openvpn", launcher);
        key_ = folder_.path() / "VPN Client" / "static.key";
        boost::filesystem::create_directories(key_.parent_path());
        const auto made = orvi::process::run_command("/usr/sbin/openvpn --genkey secret \"" + key_.string() + "\"");
        EXPECT_EQ(made.exit_code, 0) << made.std_out << made.std_err;
    }

    // A peer-to-peer configuration over loopback with a static key and no
    // network device; the path has a blank in it.
    boost::filesystem::path configuration(const std::string& name, unsigned short local, unsigned short remote) const
    {
        const auto path = key_.parent_path() / (name + ".ovpn");
        orvi::test::write_file(path, "dev null\nproto udp\ncipher AES-256-CBC\nping 1\nlocal 127.0.0.1\nlport " +
                                         std::to_string(local) + "\nremote 127.0.0.1 " + std::to_string(remote) +
                                         "\nsecret \"" + key_.string() + "\"\n");
        return path;
    }

    orvi::test::temporary_program_data folder_;
    program_places places_;
    boost::filesystem::path key_;
};

TEST_F(openvpn_run, real_openvpn_reports_its_process_and_connection)
{
    ASSERT_TRUE(boost::filesystem::exists(launcher));
    const auto ours = orvi::test::free_udp_port();
    const auto theirs = orvi::test::free_udp_port();
    orvi::test::log_capture log;
    recorded_lines events;
    {
        orvi::process::monitor peer(boost::filesystem::path("/usr/sbin/openvpn"),
                                    {"--config", configuration("peer", theirs, ours).string()});
        ASSERT_TRUE(peer.start());
        orvi::process::openvpn::monitor monitor({"--config", configuration("ours", ours, theirs).string()});
        record(monitor, events);
        EXPECT_EQ(monitor.child_name(), "openvpn");
        ASSERT_TRUE(monitor.start());
        EXPECT_TRUE(events.wait_for("process_active"));
        EXPECT_TRUE(events.wait_for("connection_active"));
    }
    const auto seen = events.lines();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], "pending");
    EXPECT_EQ(seen[1], "process_active");
    EXPECT_TRUE(log.contains_text(" built on "));
}

// At verb 7 openvpn prints the keys of the data channel; they are masked
// before they reach the log.
TEST_F(openvpn_run, real_openvpn_key_dumps_are_masked)
{
    const auto ours = orvi::test::free_udp_port();
    const auto theirs = orvi::test::free_udp_port();
    const auto mine = configuration("ours", ours, theirs);
    orvi::test::write_file(mine, orvi::test::read_file(mine) + "verb 7\n");
    orvi::test::log_capture log;
    {
        orvi::process::monitor peer(boost::filesystem::path("/usr/sbin/openvpn"),
                                    {"--config", configuration("peer", theirs, ours).string()});
        ASSERT_TRUE(peer.start());
        recorded_lines events;
        orvi::process::openvpn::monitor monitor({"--config", mine.string()});
        record(monitor, events);
        ASSERT_TRUE(monitor.start());
        EXPECT_TRUE(events.wait_for("connection_active"));
    }
    std::size_t dumps = 0;
    for (const auto& message : log.messages()) {
        if (message.find("CIPHER KEY") != std::string::npos || message.find("HMAC KEY") != std::string::npos) {
            ++dumps;
            EXPECT_EQ(message.substr(message.size() - 8), "********") << message;
        }
    }
    EXPECT_GT(dumps, 0u);
}

TEST_F(openvpn_run, real_openvpn_errors)
{
    struct row {
        std::vector<std::string> arguments;
        std::string failure;
    };
    const std::vector<row> rows = {
        {{"--no-such-option"}, "failure 745"},
        {{"--config", (key_.parent_path() / "missing.ovpn").string()}, "failure 742"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.failure);
        recorded_lines events;
        orvi::process::openvpn::monitor monitor(r.arguments);
        record(monitor, events);
        ASSERT_TRUE(monitor.start());
        EXPECT_TRUE(events.wait_for(r.failure));
    }
}

TEST(openvpn_launcher, missing_openvpn_is_reported)
{
    program_places places("/nonexistent");
    places.link("OpenVPN/bin/openvpn", launcher);
    recorded_lines events;
    orvi::test::log_capture log;
    {
        orvi::process::openvpn::monitor monitor({"--version"});
        record(monitor, events);
        ASSERT_TRUE(monitor.start());
        EXPECT_TRUE(events.wait_for("failure 710"));
    }
    EXPECT_TRUE(log.contains(boost::log::trivial::error,
                             "[process_monitor] [openvpn] openvpn launcher: openvpn not found on PATH"));
}

} // namespace
