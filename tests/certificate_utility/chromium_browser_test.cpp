// Headless Chromium (chromium_load.mjs) loads velmod's page on both of its
// names, with the generated certificate in Chromium's NSS database as a
// trusted root (what a system trust store makes of it) or as a trusted
// server certificate, and refuses it without either.
#include <ostream>
#include <string>

#include "tests/certificate_utility/served_pair.hpp"

namespace utility_test {
namespace {

const fs::path playwright_core =
    fs::path(ORVI_SOURCE_DIR) / "tests" / "browser" / "node_modules" / "playwright-core" / "index.mjs";
const fs::path load_script = fs::path(ORVI_SOURCE_DIR) / "tests" / "certificate_utility" / "chromium_load.mjs";

struct chromium_case {
    const char* name;
    const char* trust; // NSS trust flags; none: not in the database
    const char* outcome;
};

// Test names show the case's name instead of its bytes.
void PrintTo(const chromium_case& c, std::ostream* out)
{
    *out << c.name;
}

class chromium_browser : public served_pair, public ::testing::WithParamInterface<chromium_case> {
protected:
    void SetUp() override
    {
        if (!fs::exists(playwright_core)) {
            GTEST_SKIP() << "playwright-core is not installed: npm ci in tests/browser (scripts/test.sh does it)";
        }
        served_pair::SetUp();
    }
};

TEST_P(chromium_browser, loads_both_names_when_the_certificate_is_trusted)
{
    const auto& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(generate_and_serve());
    const fs::path home = root_ / "home";
    fs::create_directories(home);
    if (c.trust) {
        ASSERT_NO_FATAL_FAILURE(trust_in_database(home / ".pki" / "nssdb", c.trust));
    }

    orvi::test::program_options options;
    options.arguments = {"/usr/bin/node", load_script.string(), "https://localhost:9250/", "https://127.0.0.1:9250/"};
    options.environment = {{"HOME", home.string()}, {"PLAYWRIGHT_CORE", playwright_core.string()}};
    options.limit = std::chrono::seconds(90);
    const auto result = orvi::test::run_program(options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string outcome = std::string(" ") + c.outcome + "\n";
    EXPECT_EQ(result.out, "https://localhost:9250/" + outcome + "https://127.0.0.1:9250/" + outcome) << result.err;
}

// velmod answers / with 404 when no web UI is installed beside it.
const chromium_case chromium_cases[] = {
    {"trusted_as_root", "C,,", "loaded 404"},
    {"trusted_as_server", "P,,", "loaded 404"},
    {"not_trusted", nullptr, "failed net::ERR_CERT_AUTHORITY_INVALID"},
};

INSTANTIATE_TEST_SUITE_P(cases, chromium_browser, ::testing::ValuesIn(chromium_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace utility_test
