/*
 * Checks that drive_path_shape judges Windows path text alone and returns local only for a full
 * path from a drive letter's root, sorting every other form into its own shape. Each shape also
 * maps to an error code in the "path" category. The code for local is clear, and the others carry
 * distinct messages that mention local.
 */
#include "shared/platform/drive_path.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orvi::platform::drive_path;

// Only a full path from a drive letter's root passes, judged by its text
// before anything is opened: every other form Windows takes reaches the
// working folder, a server, a device or the object namespace.
TEST(drive_path, only_a_full_path_on_a_drive_passes_its_text)
{
    // Forward and back slashes count alike, as the mixed \/ row shows. A .. inside a drive path
    // stays local, since only the text is judged. A colon after the drive part, or a non-letter
    // before the first colon as in 1:, gives stream.
    const struct {
        std::wstring path;
        drive_path shape;
    } cases[] = {
        {L"C:\\Program Files\\ORVI\\ssl_cert.pem", drive_path::local},
        {L"c:/Program Files/ORVI/ssl_cert.pem", drive_path::local},
        {L"D:\\a\\..\\b.pem", drive_path::local},
        {L"ssl_cert.pem", drive_path::relative},
        {L"certs\\ssl_cert.pem", drive_path::relative},
        {L"..\\ssl_cert.pem", drive_path::relative},
        {L"", drive_path::relative},
        {L"C:ssl_cert.pem", drive_path::drive_relative},
        {L"C:", drive_path::drive_relative},
        {L"\\ssl_cert.pem", drive_path::rooted},
        {L"/ssl_cert.pem", drive_path::rooted},
        {L"\\\\host\\share\\x.pem", drive_path::network},
        {L"//host/share/x.pem", drive_path::network},
        {L"\\/host\\share\\x.pem", drive_path::network},
        {L"\\\\127.0.0.1\\c$\\x.pem", drive_path::network},
        {L"\\\\.\\pipe\\x", drive_path::device},
        {L"//./pipe/x", drive_path::device},
        {L"\\\\?\\C:\\x.pem", drive_path::device},
        {L"\\\\?\\UNC\\host\\share\\x.pem", drive_path::device},
        {L"\\\\?\\GLOBALROOT\\Device\\Mup\\host\\share\\x.pem", drive_path::device},
        {L"\\\\.\\C:\\x.pem", drive_path::device},
        {L"\\\\?", drive_path::device},
        {L"\\??\\C:\\x.pem", drive_path::device},
        {L"C:\\x.pem:secret", drive_path::stream},
        {L"C:\\x\\CON:", drive_path::stream},
        {L"x.pem::$DATA", drive_path::stream},
        {L"1:\\x.pem", drive_path::stream},
    };
    for (const auto& c : cases) {
        // Narrowing each wide character is enough for the ASCII-only paths in the table.
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        EXPECT_EQ(orvi::platform::drive_path_shape(c.path), c.shape);
    }
}

// Each refusal says what the path is and what would have been taken.
TEST(drive_path, each_refusal_says_why)
{
    std::vector<std::string> messages;
    // not_local appears in no table row, yet it too must map to its own message.
    for (const auto shape : {drive_path::relative, drive_path::drive_relative, drive_path::rooted, drive_path::network,
                             drive_path::device, drive_path::stream, drive_path::not_local}) {
        const auto ec = orvi::platform::make_error_code(shape);
        EXPECT_TRUE(ec);
        EXPECT_EQ(ec.category().name(), std::string("path"));
        EXPECT_NE(ec.message().find("local"), std::string::npos) << ec.message();
        // Comparing against every earlier message makes all seven messages differ from one
        // another.
        for (const auto& other : messages) {
            EXPECT_NE(ec.message(), other);
        }
        messages.push_back(ec.message());
    }
    // local is the success value, so its error code tests false.
    EXPECT_FALSE(orvi::platform::make_error_code(drive_path::local));
}

} // namespace
