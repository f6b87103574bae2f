#include "vpn_client/controller/management_login.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/line_recorder.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using boost::log::trivial::severity_level;
using velmo::controller::management_login;

const std::string sigterm_line = "[controller] sending `signal SIGTERM` to OpenVPN's management interface...";

TEST(management_login, sends_the_password_then_ends_openvpn)
{
    orvi::test::log_capture log;
    orvi::test::line_recorder interface;
    management_login login;
    EXPECT_FALSE(login.connected());

    login.log_in(std::to_string(interface.port()), "secret");
    EXPECT_TRUE(login.connected());
    ASSERT_TRUE(interface.wait_for_bytes(7));
    EXPECT_EQ(interface.received(), "secret\n");

    login.end_openvpn();
    EXPECT_FALSE(login.connected());
    ASSERT_TRUE(interface.wait_for_bytes(22));
    EXPECT_EQ(interface.received(), "secret\nsignal SIGTERM\n");
    // The port probe and the login, both closed.
    EXPECT_TRUE(interface.wait_for_closed(2));
    EXPECT_TRUE(log.contains(severity_level::info, sigterm_line));
}

TEST(management_login, gives_up_when_nothing_opens_the_port)
{
    orvi::test::log_capture log;
    std::string port;
    {
        orvi::test::line_recorder closed_soon;
        port = std::to_string(closed_soon.port());
    }
    management_login login(std::chrono::milliseconds(300));
    std::optional<std::string> error;
    try {
        login.log_in(port, "secret");
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "nothing accepts connections on localhost port " + port + " after 300 ms");
    EXPECT_FALSE(login.connected());

    // Nothing to end: no command, no line.
    login.end_openvpn();
    EXPECT_FALSE(log.contains(sigterm_line));
}

} // namespace
