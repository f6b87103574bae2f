// The ROUTE program for Linux against the kernel's routing table, in a
// network namespace of each test's own, and the route manager driving it.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "shared/process/command.hpp"
#include "shared/route/manager.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/scoped_environment.hpp"

namespace {

namespace fs = boost::filesystem;
using boost::log::trivial::severity_level;
using orvi::process::run_command;

// The ROUTE program as built under the binary folder; the last test expects it to lie beside
// velmod.
const fs::path route_program = fs::path(ORVI_BINARY_DIR) / "service" / "ROUTE";
// The expected texts end lines with CRLF, and the two failure texts end with an empty line as
// well.
const std::string ok_text = " OK!\r\n";
const std::string exists_text = "The route addition failed: The object already exists.\r\n\r\n";
const std::string not_found_text = "The route deletion failed: Element not found.\r\n\r\n";
const std::string elevation_text = "The requested operation requires elevation.\r\n";

// Only the program's path is quoted, so that a path with spaces stays one word; the arguments
// follow exactly as given.
std::string route_command(const std::string& arguments)
{
    return "\"" + route_program.string() + "\" " + arguments;
}

// Runs ip and expects it to succeed; its standard output.
std::string ip(const std::string& arguments)
{
    // A failing ip marks the test failed but still returns its output, so the test goes on.
    const auto result = run_command("ip " + arguments);
    EXPECT_EQ(result.exit_code, 0) << "ip " << arguments << ": " << result.std_err;
    return result.std_out;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Each test in a namespace with a tun device d0 up (no carrier: routes are kept all the same): 10.8.0.2/24 and fd00::2/64.
class route_program_test : public ::testing::Test {
protected:
    // The device and the address commands below act only on this test's namespace, which is
    // entered before any of them.
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for a network namespace";
        }
        const auto failure = orvi::test::enter_private_network_namespace();
        ASSERT_EQ(failure, "");
        ip("tuntap add dev d0 mode tun");
        ip("link set d0 up");
        ip("address add 10.8.0.2/24 dev d0");
        // nodad makes fd00::2 usable at once, so IPv6 routes through fd00::1 can be added without
        // waiting for duplicate address detection.
        ip("-6 address add fd00::2/64 dev d0 nodad");
        ASSERT_TRUE(fs::exists(route_program));
    }
};

TEST_F(route_program_test, answers_as_route_does)
{
    struct step {
        std::string arguments;
        // The loop compares out exactly, so an empty out means standard output must be empty.
        std::string out; // empty with check_out unset: anything without "OK"
        std::string err;
        int exit_code;
        std::string table_has;     // in "ip route" afterwards
        std::string table_lacks;
    };
    const std::string invalid_add = "The route addition failed: The parameter is incorrect.\r\n\r\n";
    const std::vector<step> steps = {
        {"ADD 10.0.0.0 MASK 255.255.255.0 10.8.0.1", ok_text, "", 0, "10.0.0.0/24 via 10.8.0.1 dev d0", ""},
        {"ADD 10.0.0.0 MASK 255.255.255.0 10.8.0.1", "", exists_text, 1, "10.0.0.0/24 via 10.8.0.1 dev d0", ""},
        {"add 172.16.0.0 mask 255.240.0.0 10.8.0.1", ok_text, "", 0, "172.16.0.0/12 via 10.8.0.1 dev d0", ""},
        {"ADD 192.168.5.7 MASK 255.255.255.255 10.8.0.1", ok_text, "", 0, "192.168.5.7 via 10.8.0.1 dev d0", ""},
        {"DELETE 10.0.0.0 MASK 255.255.255.0 10.8.0.1", ok_text, "", 0, "", "10.0.0.0/24"},
        {"DELETE 10.0.0.0 MASK 255.255.255.0 10.8.0.1", "", not_found_text, 1, "", "10.0.0.0/24"},
        {"delete 172.16.0.0 MASK 255.240.0.0 10.8.0.1", ok_text, "", 0, "", "172.16.0.0"},
        // A mask with a gap, or destination bits outside the mask, is refused.
        {"ADD 10.0.0.0 MASK 255.0.255.0 10.8.0.1", "", invalid_add, 1, "", "10.0.0.0"},
        {"ADD 10.0.0.1 MASK 255.255.255.0 10.8.0.1", "", invalid_add, 1, "", "10.0.0."},
        {"ADD 10.0.0.0 MASK 255.255.255.0 fd00::1", "", invalid_add, 1, "", "10.0.0."},
        {"ADD 10.0.0.0 MASK 255.255.255.0 gateway", "", invalid_add, 1, "", "10.0.0."},
        {"ADD 10.0.0.0 MASK 255.255.255.0 10.8.0.1;reboot", "", invalid_add, 1, "", "10.0.0."},
        {"DELETE 10.0.0.0 MASK 0.255.255.0 10.8.0.1", "",
         "The route deletion failed: The parameter is incorrect.\r\n\r\n", 1, "", ""},
    };
    // After each step the table is read again; an empty table_has or table_lacks skips that check.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.arguments);
        const auto result = run_command(route_command(s.arguments));
        EXPECT_EQ(result.std_out, s.out);
        EXPECT_EQ(result.std_err, s.err);
        EXPECT_EQ(result.exit_code, s.exit_code);
        const auto table = ip("-4 route show table main");
        if (!s.table_has.empty()) {
            EXPECT_TRUE(contains(table, s.table_has)) << table;
        }
        if (!s.table_lacks.empty()) {
            EXPECT_FALSE(contains(table, s.table_lacks)) << table;
        }
    }
}

// Other failures carry ip's reason, and never a success word.
TEST_F(route_program_test, other_failures_and_usage)
{
    struct failure_case {
        std::string arguments;
        std::string err_begins; // empty: the usage text on standard output
    };
    const std::vector<failure_case> cases = {
        {"ADD 10.0.0.0 MASK 255.255.255.0 192.0.2.1", "The route addition failed: "},
        {"DELETE 10.0.0.0 MASK 255.255.255.0 192.0.2.1", "The route deletion failed: "},
        {"ADD 10.0.0.0 MASK 255.255.255.0", ""},
        {"ADD 10.0.0.0 NETMASK 255.255.255.0 10.8.0.1", ""},
        {"PRINT extra", ""},
        {"", ""},
        {"CHANGE 10.0.0.0 MASK 255.255.255.0 10.8.0.1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto result = run_command(route_command(c.arguments));
        EXPECT_NE(result.exit_code, 0);
        // Neither stream may hold a success word in either language on any failure.
        for (const auto* word : {"OK", "Correcto"}) {
            EXPECT_FALSE(contains(result.std_out, word)) << result.std_out;
            EXPECT_FALSE(contains(result.std_err, word)) << result.std_err;
        }
        if (c.err_begins.empty()) {
            EXPECT_TRUE(contains(result.std_out, "ROUTE ADD destination MASK netmask gateway\r\n")) << result.std_out;
        } else {
            // rfind with position 0 tests for a prefix. With "The route addition failed: " (27
            // characters) plus the final four-byte CRLF pair, the text must exceed 31 bytes, so
            // ip's reason sits between them.
            EXPECT_EQ(result.std_err.rfind(c.err_begins, 0), 0u) << result.std_err;
            EXPECT_EQ(result.std_err.substr(result.std_err.size() - 4), "\r\n\r\n");
            EXPECT_GT(result.std_err.size(), c.err_begins.size() + 4);
        }
    }
    EXPECT_FALSE(contains(ip("-4 route show table main"), "10.0.0.0"));
}

TEST_F(route_program_test, ipv6_routes_and_print)
{
    // The mask ffff:ffff:ffff:ffff:: has 64 one bits, which ip shows as fd01:2::/64.
    EXPECT_EQ(run_command(route_command("ADD fd01:2:: MASK ffff:ffff:ffff:ffff:: fd00::1")).std_out, ok_text);
    EXPECT_EQ(run_command(route_command("ADD 10.5.0.0 MASK 255.255.0.0 10.8.0.1")).std_out, ok_text);
    EXPECT_TRUE(contains(ip("-6 route show table main"), "fd01:2::/64 via fd00::1 dev d0"));

    // PRINT shows both families, so one IPv4 and one IPv6 route were added first.
    const auto printed = run_command(route_command("PRINT"));
    EXPECT_EQ(printed.exit_code, 0);
    EXPECT_EQ(printed.std_err, "");
    EXPECT_TRUE(contains(printed.std_out, "IPv4 Route Table\r\n"));
    EXPECT_TRUE(contains(printed.std_out, "10.5.0.0/16 via 10.8.0.1 dev d0"));
    EXPECT_TRUE(contains(printed.std_out, "IPv6 Route Table\r\n"));
    EXPECT_TRUE(contains(printed.std_out, "fd01:2::/64 via fd00::1 dev d0"));
    // A doubled carriage return would mean a line end was converted twice.
    EXPECT_FALSE(contains(printed.std_out, "\r\r\n"));

    EXPECT_EQ(run_command(route_command("DELETE fd01:2:: MASK ffff:ffff:ffff:ffff:: fd00::1")).std_out, ok_text);
    EXPECT_EQ(run_command(route_command("DELETE fd01:2:: MASK ffff:ffff:ffff:ffff:: fd00::1")).std_err,
              not_found_text);
    EXPECT_FALSE(contains(ip("-6 route show table main"), "fd01:2::"));
}

// Without the right to change routes: the elevation text, and the table unchanged.
TEST_F(route_program_test, unprivileged_caller_gets_the_elevation_text)
{
    // The copy sits in a folder that anyone may enter and read, so that user 65534 can run it.
    const fs::path folder = fs::temp_directory_path() / fs::unique_path("orvi-route-%%%%-%%%%");
    fs::create_directories(folder);
    fs::permissions(folder, fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
    fs::copy_file(route_program, folder / "ROUTE");
    // setpriv drops to uid and gid 65534 with no extra groups, so the copy runs without the right
    // to change routes.
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups \"" +
                                  (folder / "ROUTE").string() + "\" ";
    for (const auto* arguments : {"ADD 10.0.0.0 MASK 255.255.255.0 10.8.0.1",
                                  "DELETE 10.8.0.0 MASK 255.255.255.0 10.8.0.2"}) {
        SCOPED_TRACE(arguments);
        const auto result = run_command(as_nobody + arguments);
        EXPECT_EQ(result.std_out, elevation_text);
        EXPECT_EQ(result.std_err, "");
        EXPECT_NE(result.exit_code, 0);
    }
    fs::remove_all(folder);
    const auto table = ip("-4 route show table main");
    EXPECT_FALSE(contains(table, "10.0.0.0"));
    EXPECT_TRUE(contains(table, "10.8.0.0/24 dev d0"));
}

// The route manager over the real ROUTE: what it added goes with it, what was
// there before stays.
TEST_F(route_program_test, manager_removes_exactly_what_it_added)
{
    orvi::test::scoped_environment_variable path("PATH");
    // ROUTE's folder goes first in PATH, with a default when PATH was unset, so the lookup finds
    // this build's program.
    path.set(route_program.parent_path().string() + ":" + path.previous().value_or("/usr/sbin:/usr/bin"));
    ASSERT_EQ(orvi::route::find_route_executable(), route_program);
    // Added by ip and not by the manager: the manager's own add of it fails, and the route must
    // outlive the manager.
    ip("route add 10.0.9.0/24 via 10.8.0.1");

    // The error code is dropped; every record is a /24 through 10.8.0.1.
    auto record = [](const std::string& destination) {
        boost::system::error_code error;
        return orvi::route::route_record(destination, "255.255.255.0", "10.8.0.1", error);
    };
    orvi::test::log_capture log;
    {
        // Each call is expected to return false, even the add of an existing route and the removal
        // of an absent one, which only log warnings.
        orvi::route::manager m;
        EXPECT_FALSE(m.add(record("10.0.1.0")));
        EXPECT_FALSE(m.add(record("10.0.9.0")));
        EXPECT_FALSE(m.add(record("10.0.2.0")));
        EXPECT_FALSE(m.add(record("10.0.3.0")));
        EXPECT_FALSE(m.remove(record("10.0.3.0")));
        EXPECT_FALSE(m.remove(record("10.0.4.0")));
        const auto table = ip("-4 route show table main");
        for (const auto* present : {"10.0.1.0/24", "10.0.2.0/24", "10.0.9.0/24"}) {
            EXPECT_TRUE(contains(table, present)) << present;
        }
        EXPECT_FALSE(contains(table, "10.0.3.0/24"));
        EXPECT_TRUE(contains(m.print(), "10.0.2.0/24 via 10.8.0.1 dev d0"));
    }
    // The manager is gone here: the routes it added are removed, and the one ip added stays.
    const auto table = ip("-4 route show table main");
    EXPECT_FALSE(contains(table, "10.0.1.0/24"));
    EXPECT_FALSE(contains(table, "10.0.2.0/24"));
    EXPECT_TRUE(contains(table, "10.0.9.0/24 via 10.8.0.1 dev d0"));
    EXPECT_TRUE(log.contains(severity_level::warning, "[route_manager] route could not be added: route exists"));
    EXPECT_TRUE(
        log.contains(severity_level::warning, "[route_manager] route could not be removed: route does not exist"));
    // Each failure is logged with its reason, so no failure is logged as unknown.
    EXPECT_FALSE(log.contains_text("unknown error"));
}

// The build puts ROUTE beside velmod, where velmod looks first.
TEST(route_program_install, lies_beside_velmod)
{
#ifdef ORVI_VELMOD
    // This check runs only when the build names velmod.
    EXPECT_EQ(fs::path(ORVI_VELMOD).parent_path(), route_program.parent_path());
#endif
    // The error-code form makes a missing file give false instead of throwing.
    boost::system::error_code ec;
    EXPECT_TRUE(fs::is_regular_file(route_program, ec));
}

} // namespace
