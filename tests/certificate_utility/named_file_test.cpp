#include "certificate_utility/named_file.hpp"

#include <string>

#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/program_data.hpp"

namespace {

namespace fs = boost::filesystem;

// A file a setting names is read as velmod reads it: no link on the whole
// path (a folder link above it included), nothing but a regular file, and
// at most the bound (the administrators' own files: the other cases are
// tests/certificate_utility/administered_file_test.cpp's).
TEST(named_file, read_only_through_plain_folders)
{
    const fs::path root = fs::temp_directory_path() / fs::unique_path("utility-named-%%%%-%%%%");
    fs::create_directories(root / "real");
    orvi::test::write_file(root / "real" / "ssl_cert.pem", "pem");
    orvi::test::write_file(root / "real" / "large.pem", std::string(2048, 'x'));
    fs::create_directory_symlink(root / "real", root / "linked");
    fs::create_symlink(root / "real" / "ssl_cert.pem", root / "real" / "link.pem");
    ASSERT_EQ(::mkfifo((root / "real" / "fifo.pem").c_str(), 0600), 0);
    const struct {
        fs::path path;
        bool read;
        std::string why;
    } cases[] = {
        {root / "real" / "ssl_cert.pem", true, ""},
        {root / "linked" / "ssl_cert.pem", false,
         "is not a file that only administrators can change (a folder on the way is a link, or it names a folder)"},
        {root / "real" / "link.pem", false, "is not a file that only administrators can change (it is a link)"},
        {root / "real" / "fifo.pem", false,
         "is not a file that only administrators can change (it is not a regular file: a FIFO, a device or a "
         "folder)"},
        {root / "real" / "missing.pem", false, "does not exist"},
        {root / "real" / "large.pem", false, "is larger than 1 KiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        std::string text;
        std::string why;
        EXPECT_EQ(certificate_utility::read_named_file(c.path, 1024, text, why), c.read);
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(text, c.read ? "pem" : "");
    }
    fs::remove_all(root);
}

} // namespace
