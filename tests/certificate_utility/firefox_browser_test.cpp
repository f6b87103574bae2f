// Debian's firefox-esr, headless, loads https://localhost:9250/ from a server
// that presents the generated certificate: past TLS with the installed
// override, stopped at the certificate without it or with a stale one. Runs
// in a private network namespace (fixed port).
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "tests/certificate_utility/utility_fixture.hpp"
#include "tests/support/https_test_server.hpp"
#include "tests/support/network_namespace.hpp"

namespace utility_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* firefox_program = "/usr/bin/firefox-esr";

enum class override_state { none, installed, stale };

struct browser_case {
    const char* name;
    override_state override;
    bool accepted;
};

// Test names show the case's name instead of its bytes.
void PrintTo(const browser_case& c, std::ostream* out)
{
    *out << c.name;
}

class firefox_browser : public utility, public ::testing::WithParamInterface<browser_case> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(orvi::test::enter_private_network_namespace(), "");
        ASSERT_TRUE(fs::exists(firefox_program)) << "firefox-esr is not installed (scripts/packages.sh test)";
        utility::SetUp();
    }

    fs::path home() const { return drive() / "home" / "tester"; }
    fs::path profile() const { return home() / ".mozilla" / "firefox" / "test.default-esr"; }
};

TEST_P(firefox_browser, accepts_the_certificate_only_with_its_override)
{
    const auto& c = GetParam();
    fs::create_directories(profile());
    ASSERT_EQ(run({"--generate"}).exit_code, 0);
    fs::copy_file(bin() / "ssl_cert.pem", work() / "ssl_cert.pem");
    if (c.override != override_state::none) {
        ASSERT_EQ(run({"--install-firefox"}).exit_code, 0);
    }
    if (c.override == override_state::stale) {
        ASSERT_EQ(run({"--generate"}).exit_code, 0); // a new certificate, the old override
    }

    orvi::test::https_test_server server({bin() / "ssl_cert.pem", bin() / "ssl_key.pem"}, 9250);
    server.set_handler([](const orvi::test::recorded_request&) {
        return orvi::test::canned_response::with(200, "text/html", "<html><body>velmod</body></html>");
    });

    orvi::test::program_options options;
    options.arguments = {firefox_program,  "--headless", "--no-remote", "--profile", profile().string(),
                         "--screenshot", (root_ / "page.png").string(), "https://localhost:9250/"};
    options.environment = {{"HOME", home().string()}, {"DISPLAY", std::nullopt}, {"MOZ_CRASHREPORTER_DISABLE", "1"}};
    orvi::test::background_program firefox(options);
    ASSERT_TRUE(firefox.started());

    if (c.accepted) {
        ASSERT_TRUE(server.wait_for_requests(1, 60s)) << "no request got past TLS";
        EXPECT_EQ(server.requests().front().target, "/");
        EXPECT_EQ(server.handshake_failures(), 0u);
    } else {
        // Firefox ends the handshake with an alert when it rejects the certificate.
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (server.handshake_failures() == 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_GE(server.handshake_failures(), 1u) << "firefox never reached the server";
        std::this_thread::sleep_for(2s);
        EXPECT_TRUE(server.requests().empty()) << "a request got past TLS without the override";
    }
    firefox.stop();
    server.stop();
}

const browser_case browser_cases[] = {
    {"with_override", override_state::installed, true},
    {"without_override", override_state::none, false},
    {"with_override_of_an_older_certificate", override_state::stale, false},
};

INSTANTIATE_TEST_SUITE_P(cases, firefox_browser, ::testing::ValuesIn(browser_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace utility_test
