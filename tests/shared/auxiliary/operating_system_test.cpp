/*
 * Checks how operating_system records are built, described and logged. A version is empty only
 * when all three numbers are zero and the build text is empty. An empty record describes itself by
 * name alone; any other record gives the name, major.minor.patch and the build text in brackets.
 * make_operating_system takes the result of a platform decoder for either a Linux kernel release
 * string or a Windows version value. In these cases it logs an error when decoding fails and ends
 * with one debug line giving the description.
 */
#include "shared/auxiliary/operating_system.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <boost/log/trivial.hpp>
#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace {

using orvi::auxiliary::make_operating_system;
using orvi::auxiliary::operating_system;
using orvi::auxiliary::operating_system_version;
using severity = boost::log::trivial::severity_level;

TEST(operating_system, default_record_is_empty_and_names_the_system)
{
    const operating_system system;
    EXPECT_TRUE(system.empty());
    EXPECT_EQ(system.name, orvi::platform::os_name());
    EXPECT_EQ(system.to_string(), orvi::platform::os_name());
    // The version text keeps its numeric form even when empty, with nothing after Build.
    EXPECT_EQ(system.version.to_string(), "0.0.0 (Build )");
}

TEST(operating_system, records_describe_themselves)
{
    struct row {
        operating_system_version version;
        bool empty;
        std::string description;
    };
    const std::vector<row> rows = {
        {{10, 0, 19045, "19045"}, false, "Microsoft Windows 10.0.19045 (Build 19045)"},
        {{0, 0, 0, "0"}, false, "Microsoft Windows 0.0.0 (Build 0)"},
        {{0, 0, 0, ""}, true, "Microsoft Windows"},
        {{0, 0, 1, ""}, false, "Microsoft Windows 0.0.1 (Build )"},
        {{-1, 2, 3, "3"}, false, "Microsoft Windows -1.2.3 (Build 3)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.description);
        operating_system system;
        system.name = "Microsoft Windows";
        system.version = r.version;
        EXPECT_EQ(system.empty(), r.empty);
        EXPECT_EQ(system.version.empty(), r.empty);
        EXPECT_EQ(system.to_string(), r.description);
    }
}

TEST(operating_system, description_from_kernel_release)
{
    struct row {
        std::string release;
        std::string description; // empty: the detection fails
    };
    const std::vector<row> rows = {
        {"6.1.0-18-amd64", "Linux 6.1.0 (Build 6.1.0-18-amd64)"},
        {"5.10.16.3-microsoft-standard-WSL2", "Linux 5.10.16 (Build 5.10.16.3-microsoft-standard-WSL2)"},
        {"5.10", "Linux 5.10.0 (Build 5.10)"},
        {"6", "Linux 6.0.0 (Build 6)"},
        {"0.0.0", "Linux 0.0.0 (Build 0.0.0)"},
        {"", ""},
        {"garbage", ""},
        {"-6.1.0", ""},
        {"6..1", ""},
        {"2147483648.0.0", ""},
        {"2147483647.0.0", "Linux 2147483647.0.0 (Build 2147483647.0.0)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("release \"" + r.release + "\"");
        orvi::test::log_capture log;
        const auto system = make_operating_system(orvi::platform::decode_release("Linux", r.release));
        EXPECT_EQ(system.name, "Linux");
        const auto records = log.records();
        if (r.description.empty()) {
            // A failure leaves the whole version empty, never half filled.
            EXPECT_TRUE(system.empty());
            EXPECT_EQ(system.version.major, 0);
            EXPECT_EQ(system.version.minor, 0);
            EXPECT_EQ(system.version.build, "");
            EXPECT_EQ(system.to_string(), "Linux");
            // On failure, the error line comes first with some reason after the prefix, followed
            // by the debug line with the bare name.
            ASSERT_EQ(records.size(), 2u);
            EXPECT_EQ(records[0].severity, severity::error);
            EXPECT_EQ(records[0].message.rfind("[operating_system] ", 0), 0u) << records[0].message;
            EXPECT_GT(records[0].message.size(), std::string("[operating_system] ").size());
            EXPECT_EQ(records[1].severity, severity::debug);
            EXPECT_EQ(records[1].message, "[operating_system] Linux");
        } else {
            EXPECT_FALSE(system.empty());
            EXPECT_EQ(system.to_string(), r.description);
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].severity, severity::debug);
            EXPECT_EQ(records[0].message, "[operating_system] " + r.description);
        }
    }
}

TEST(operating_system, description_from_windows_version_value)
{
    struct row {
        std::uint32_t value;
        std::string description;
    };
    const std::vector<row> rows = {
        {0x4A65000Au, "Microsoft Windows 10.0.19045 (Build 19045)"},
        {0x1DB10106u, "Microsoft Windows 6.1.7601 (Build 7601)"},
        {0x80000A06u, "Microsoft Windows 6.10.0 (Build 0)"},
        {0xFFFFFFFFu, "Microsoft Windows 255.255.0 (Build 0)"},
        {0x7FFFFFFFu, "Microsoft Windows 255.255.32767 (Build 32767)"},
        {0x00000000u, "Microsoft Windows 0.0.0 (Build 0)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.description);
        const auto system = make_operating_system(orvi::platform::decode_windows_version(r.value));
        // A build text is always there, so a decoded record is never empty.
        EXPECT_FALSE(system.empty());
        EXPECT_EQ(system.to_string(), r.description);
        // Each row checks that the Windows build text is the decimal form of patch.
        EXPECT_EQ(std::to_string(system.version.patch), system.version.build);
    }
}

TEST(operating_system, detects_the_running_system)
{
    orvi::test::log_capture log;
    const auto system = orvi::auxiliary::detect_operating_system();
    EXPECT_FALSE(system.empty());
    EXPECT_EQ(system.name, "Linux");

    // The expected build is the first line of the kernel's osrelease file, so this test expects a
    // Linux host with /proc mounted.
    std::ifstream file("/proc/sys/kernel/osrelease");
    std::string release;
    std::getline(file, release);
    ASSERT_FALSE(release.empty());
    EXPECT_EQ(system.version.build, release);
    // The release must start with major.minor and a dot; for example, 6.1.0-18-amd64 starts with
    // "6.1.".
    EXPECT_EQ(release.rfind(std::to_string(system.version.major) + "." + std::to_string(system.version.minor) + ".", 0),
              0u);
    EXPECT_TRUE(log.contains(severity::debug, "[operating_system] " + system.to_string()));
    // A successful detection logs that single debug line and nothing else.
    EXPECT_EQ(log.records().size(), 1u);
}

} // namespace
