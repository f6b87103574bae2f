// Debian's firefox-esr, headless, loads velmod's page with the generated
// certificate: past TLS with the installed override (localhost) or with the
// certificate as a root in the profile's database (both names), stopped at
// the certificate without either or with a stale override.
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "tests/certificate_utility/served_pair.hpp"

namespace utility_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* firefox_program = "/usr/bin/firefox-esr";

enum class override_state { none, installed, stale, root };

struct browser_case {
    const char* name;
    override_state override;
    const char* address;
    bool accepted;
};

// Test names show the case's name instead of its bytes.
void PrintTo(const browser_case& c, std::ostream* out)
{
    *out << c.name;
}

class firefox_browser : public served_pair, public ::testing::WithParamInterface<browser_case> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(firefox_program)) << "firefox-esr is not installed (scripts/packages.sh test)";
        served_pair::SetUp();
    }

    bool logged(const std::string& part) const { return velmod_log().find(part) != std::string::npos; }

    fs::path home() const { return drive() / "home" / "tester"; }
    fs::path profile() const { return home() / ".mozilla" / "firefox" / "test.default-esr"; }
};

TEST_P(firefox_browser, accepts_the_certificate_only_with_its_override_or_as_a_root)
{
    const auto& c = GetParam();
    fs::create_directories(profile());
    ASSERT_EQ(run({"--generate"}).exit_code, 0);
    if (c.override == override_state::installed || c.override == override_state::stale) {
        ASSERT_EQ(run({"--install-firefox"}).exit_code, 0);
    }
    if (c.override == override_state::stale) {
        ASSERT_EQ(run({"--generate"}).exit_code, 0); // a new certificate, the old override
    }
    if (c.override == override_state::root) {
        ASSERT_NO_FATAL_FAILURE(trust_in_database(profile(), "C,,"));
    }
    ASSERT_NO_FATAL_FAILURE(serve());

    orvi::test::program_options options;
    options.arguments = {firefox_program,  "--headless", "--no-remote", "--profile", profile().string(),
                         "--screenshot", (root_ / "page.png").string(), c.address};
    options.environment = {{"HOME", home().string()}, {"DISPLAY", std::nullopt}, {"MOZ_CRASHREPORTER_DISABLE", "1"}};
    orvi::test::background_program firefox(options);
    ASSERT_TRUE(firefox.started());

    // velmod logs every request past TLS; Firefox ends the handshake with
    // an alert when it rejects the certificate.
    const std::string request = "\"GET / HTTP/1.1\"";
    const std::string refusal = "[server_https_session] on_handshake:";
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!logged(c.accepted ? request : refusal) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(100ms);
    }
    if (c.accepted) {
        EXPECT_TRUE(logged(request)) << "no request got past TLS:\n" << velmod_log();
        EXPECT_FALSE(logged(refusal)) << velmod_log();
    } else {
        EXPECT_TRUE(logged(refusal)) << "firefox never reached the server:\n" << velmod_log();
        std::this_thread::sleep_for(2s);
        EXPECT_FALSE(logged(request)) << "a request got past TLS without the override";
    }
    firefox.stop();
}

const browser_case browser_cases[] = {
    {"with_override", override_state::installed, "https://localhost:9250/", true},
    {"without_override", override_state::none, "https://localhost:9250/", false},
    {"with_override_of_an_older_certificate", override_state::stale, "https://localhost:9250/", false},
    {"trusted_as_root_on_localhost", override_state::root, "https://localhost:9250/", true},
    {"trusted_as_root_on_the_address", override_state::root, "https://127.0.0.1:9250/", true},
};

INSTANTIATE_TEST_SUITE_P(cases, firefox_browser, ::testing::ValuesIn(browser_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace utility_test
