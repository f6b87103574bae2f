#include "vpn_client/controller/generated_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/program_data.hpp"
#include "tests/support/scoped_environment.hpp"
#include "vpn_client/configuration/configuration.hpp"

namespace {

namespace fs = boost::filesystem;
namespace vc = velmo::controller;
using boost::log::trivial::severity_level;
using orvi::test::log_record;
using orvi::test::read_file;
using orvi::test::write_file;

unsigned mode_of(const fs::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return 0;
    }
    return info.st_mode & 07777;
}

std::vector<log_record> controller_records(const orvi::test::log_capture& log)
{
    std::vector<log_record> result;
    for (const auto& record : log.records()) {
        if (record.message.rfind("[controller] ", 0) == 0) {
            result.push_back(record);
        }
    }
    return result;
}

void expect_records(const orvi::test::log_capture& log, const std::vector<log_record>& expected)
{
    const auto got = controller_records(log);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].severity, expected[i].severity);
        EXPECT_EQ(got[i].message, "[controller] " + expected[i].message);
    }
}

// Names, subjects and the store of each file of this set.
struct generated_file {
    std::string name;
    std::function<fs::path()> path;
    std::string subject;
    std::function<void()> discard;
    std::string no_path_line; // empty: the discard has no check of the path
};

const std::vector<generated_file> files = {
    {"vpn_client_openvpn_configuration.ovpn", vc::openvpn_configuration_path, "openvpn configuration",
     vc::discard_openvpn_configuration, "no OpenVPN configuration found to be discarded"},
    {"vpn_client_stunnel_configuration.stun", vc::stunnel_configuration_path, "stunnel configuration",
     vc::discard_stunnel_configuration, "no stunnel configuration found to be discarded"},
    {"vpn_client_openvpn_basic_auth_credentials.txt", vc::basic_auth_credentials_path,
     "openvpn basic auth credentials", vc::discard_basic_auth_credentials, ""},
    {"vpn_client_openvpn_management_interface_credentials.txt", vc::management_credentials_path,
     "openvpn management interface credentials", vc::discard_management_credentials,
     "no valid path to OpenVPN management interface credentials found"},
};

// The settings under which the basic-auth file is written and discarded.
void call_for_basic_auth_file()
{
    using velmo::configuration::configuration;
    auto& settings = configuration::instance();
    settings.set(configuration::proxy_enabled, "true");
    settings.set(configuration::connection_type, "tcp");
    settings.set(configuration::proxy_type, "http");
    settings.set(configuration::proxy_authentication_method, "basic");
}

class generated_files : public orvi::test::program_data_test {
protected:
    void SetUp() override
    {
        fs::create_directories(program_data_.data_directory());
        call_for_basic_auth_file();
        log_.clear();
    }

    fs::path directory() const { return program_data_.data_directory(); }

    orvi::test::log_capture log_;
};

TEST_F(generated_files, paths_lie_in_the_data_directory)
{
    ASSERT_TRUE(vc::data_directory());
    EXPECT_EQ(*vc::data_directory(), program_data_.path() / "ORVI" / "VPN Client");
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        EXPECT_EQ(file.path(), directory() / file.name);
    }
    EXPECT_TRUE(controller_records(log_).empty());
}

// Credentials get CR LF line ends; OpenVPN's configuration keeps its own
// (velmod writes it with line feeds only).
TEST_F(generated_files, stored_bytes_have_their_line_ends)
{
    struct row {
        std::string what;
        std::function<void()> store;
        fs::path path;
        std::string bytes;
    };
    const std::string binary("a\0\xff\r\x1b\n", 6);
    const std::vector<row> rows = {
        {"configuration with line feeds", [] { vc::store_openvpn_configuration("client\ndev tun\n"); },
         vc::openvpn_configuration_path(), "client\ndev tun\n"},
        {"configuration with CR LF", [] { vc::store_openvpn_configuration("client\r\ndev tun\r\n"); },
         vc::openvpn_configuration_path(), "client\r\ndev tun\r\n"},
        {"configuration without a last line end", [] { vc::store_openvpn_configuration("client\nremote h 1"); },
         vc::openvpn_configuration_path(), "client\nremote h 1"},
        {"empty configuration", [] { vc::store_openvpn_configuration(""); }, vc::openvpn_configuration_path(), ""},
        {"configuration bytes", [&] { vc::store_openvpn_configuration(binary); }, vc::openvpn_configuration_path(),
         binary},
        {"basic auth", [] { vc::store_basic_auth_credentials("user", "pa ss"); }, vc::basic_auth_credentials_path(),
         "user\r\npa ss\r\n"},
        {"basic auth, empty password", [] { vc::store_basic_auth_credentials("user", ""); },
         vc::basic_auth_credentials_path(), "user\r\n\r\n"},
        {"basic auth, both empty", [] { vc::store_basic_auth_credentials("", ""); },
         vc::basic_auth_credentials_path(), "\r\n\r\n"},
        {"management", [] { vc::store_management_credentials("Zx81aB"); }, vc::management_credentials_path(),
         "Zx81aB\r\n"},
        {"shared store step", [] { vc::store_generated_file(vc::stunnel_configuration_path(), "[openvpn]\n", "s", "n"); },
         vc::stunnel_configuration_path(), "[openvpn]\r\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // A store replaces the whole content of an earlier, longer file.
        write_file(r.path, std::string(100, 'x'));
        r.store();
        EXPECT_EQ(read_file(r.path), r.bytes);
        EXPECT_EQ(mode_of(r.path), 0600u);
    }
}

TEST_F(generated_files, store_lines_and_no_secret_in_them)
{
    struct row {
        std::function<void()> store;
        fs::path path;
        std::string subject;
    };
    const std::vector<row> rows = {
        {[] { vc::store_openvpn_configuration("<secret>\nkey-s3cret\n</secret>\n"); }, vc::openvpn_configuration_path(),
         "openvpn configuration"},
        {[] { vc::store_basic_auth_credentials("proxy-user", "s3cret"); }, vc::basic_auth_credentials_path(),
         "openvpn basic auth credentials"},
        {[] { vc::store_management_credentials("s3cret"); }, vc::management_credentials_path(),
         "openvpn management interface credentials"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.subject);
        log_.clear();
        r.store();
        expect_records(log_, {{severity_level::trace, r.subject + " storing in " + r.path.string() + "..."},
                              {severity_level::trace, r.subject + " stored"}});
        EXPECT_FALSE(log_.contains_text("s3cret"));
    }
}

// Whatever the umask and whatever lay at the path, the new file is 0600 and a
// link there is replaced, not followed.
TEST_F(generated_files, files_are_private_and_links_are_not_followed)
{
    const mode_t old_umask = ::umask(0);
    const fs::path target = program_data_.path() / "elsewhere.txt";
    write_file(target, "keep");
    fs::create_symlink(target, vc::management_credentials_path());
    vc::store_management_credentials("pw");
    ::umask(old_umask);
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_FALSE(fs::is_symlink(vc::management_credentials_path()));
    EXPECT_EQ(read_file(vc::management_credentials_path()), "pw\r\n");
    EXPECT_EQ(mode_of(vc::management_credentials_path()), 0600u);
}

// An earlier file marked read-only is replaced all the same.
TEST_F(generated_files, read_only_file_is_replaced)
{
    const auto path = vc::openvpn_configuration_path();
    write_file(path, "old content");
    fs::permissions(path, fs::owner_read);
    vc::store_openvpn_configuration("new\n");
    EXPECT_EQ(read_file(path), "new\n");
    EXPECT_EQ(mode_of(path), 0600u);
    expect_records(log_, {{severity_level::trace, "openvpn configuration storing in " + path.string() + "..."},
                          {severity_level::trace, "openvpn configuration stored"}});
}

// A file that cannot be created: an error line instead of the stored line, no
// file, no exception.
TEST_F(generated_files, store_that_cannot_create_its_file)
{
    struct row {
        std::string what;
        std::function<void()> prepare;
        std::string reason;
    };
    const auto path = vc::openvpn_configuration_path();
    const std::vector<row> rows = {
        {"a folder in the file's place",
         [&] {
             fs::create_directories(path / "inside");
         },
         "Is a directory"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove_all(directory());
        fs::create_directories(directory());
        r.prepare();
        log_.clear();
        EXPECT_NO_THROW(vc::store_openvpn_configuration("client\n"));
        expect_records(log_, {{severity_level::trace, "openvpn configuration storing in " + path.string() + "..."},
                              {severity_level::error, "openvpn configuration could not be stored: " + r.reason}});
        EXPECT_FALSE(fs::is_regular_file(path));
    }
    EXPECT_TRUE(fs::is_directory(path / "inside"));
}

TEST_F(generated_files, discard_deletes_the_file)
{
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        for (const bool present : {true, false}) {
            if (present) {
                write_file(file.path(), "content");
            }
            log_.clear();
            file.discard();
            EXPECT_FALSE(fs::exists(file.path()));
            expect_records(log_,
                           {{severity_level::trace, file.subject + " discarding from " + file.path().string() + "..."},
                            {severity_level::trace, file.subject + " discarded"}});
        }
    }
}

TEST_F(generated_files, discard_that_fails_logs_and_returns)
{
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        fs::create_directories(file.path() / "inside");
        log_.clear();
        EXPECT_NO_THROW(file.discard());
        expect_records(log_, {{severity_level::trace, file.subject + " discarding from " + file.path().string() + "..."},
                              {severity_level::trace, file.subject + " discarded"},
                              {severity_level::error, file.subject + " could not be discarded: Is a directory"}});
        EXPECT_TRUE(fs::is_directory(file.path() / "inside"));
    }
}

// The basic-auth file is discarded only while the settings call for it.
TEST_F(generated_files, basic_auth_discard_follows_the_settings)
{
    using velmo::configuration::configuration;
    struct row {
        int setting;
        std::string value;
        bool discarded;
    };
    const std::vector<row> rows = {
        {configuration::proxy_enabled, "true", true},
        {configuration::connection_type, "udp", true},
        {configuration::proxy_enabled, "false", false},
        {configuration::proxy_enabled, "True", false},
        {configuration::connection_type, "stunnel", false},
        {configuration::proxy_type, "socks", false},
        {configuration::proxy_type, "HTTP", false},
        {configuration::proxy_authentication_method, "none", false},
        {configuration::proxy_authentication_method, "Basic", false},
    };
    const auto path = vc::basic_auth_credentials_path();
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.setting) + " " + r.value);
        call_for_basic_auth_file();
        configuration::instance().set(r.setting, r.value);
        write_file(path, "user\r\npass\r\n");
        log_.clear();
        vc::discard_basic_auth_credentials();
        EXPECT_EQ(fs::exists(path), !r.discarded);
        EXPECT_EQ(controller_records(log_).size(), r.discarded ? 2u : 0u);
    }
}

// Without a usable ProgramData: no path, the no-location and no-path lines,
// nothing written anywhere, nothing thrown.
TEST_F(generated_files, without_a_data_directory)
{
    const std::string unset_line = "'ProgramData' environmental variable does not exist";
    const std::string missing_line = "'ProgramData' environmental variable does not point to an existing directory.";
    orvi::test::scoped_environment_variable program_data("ProgramData");
    struct row {
        std::string what;
        std::function<void()> arrange;
        std::string line;
    };
    const std::vector<row> rows = {
        {"unset", [&] { program_data.unset(); }, unset_line},
        {"empty", [&] { program_data.set(""); }, missing_line},
        {"missing folder", [&] { program_data.set((program_data_.path() / "absent").string()); }, missing_line},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        r.arrange();
        log_.clear();
        EXPECT_FALSE(vc::data_directory());
        for (const auto& file : files) {
            EXPECT_TRUE(file.path().empty());
        }
        expect_records(log_, std::vector<log_record>(1 + files.size(), {severity_level::error, r.line}));

        log_.clear();
        vc::store_openvpn_configuration("client\n");
        vc::store_basic_auth_credentials("user", "pass");
        vc::store_management_credentials("pw");
        expect_records(log_,
                       {{severity_level::error, r.line},
                        {severity_level::error, "no valid location found to store the OpenVPN configuration"},
                        {severity_level::error, r.line},
                        {severity_level::error, "no valid location found to store the OpenVPN basic auth credentials"},
                        {severity_level::error, r.line},
                        {severity_level::error,
                         "no valid location found to store the OpenVPN management interface credentials"}});

        for (const auto& file : files) {
            SCOPED_TRACE(file.name);
            log_.clear();
            file.discard();
            if (file.no_path_line.empty()) {
                // The basic-auth discard goes on with an empty path.
                expect_records(log_, {{severity_level::error, r.line},
                                      {severity_level::trace, file.subject + " discarding from ..."},
                                      {severity_level::trace, file.subject + " discarded"}});
            } else {
                expect_records(log_, {{severity_level::error, r.line}, {severity_level::error, file.no_path_line}});
            }
        }
    }
    for (const auto& file : files) {
        EXPECT_FALSE(fs::exists(directory() / file.name));
    }
}

// ProgramData naming a file: no data directory, the missing line, and the
// file left alone.
TEST_F(generated_files, program_data_naming_a_file)
{
    orvi::test::scoped_environment_variable program_data("ProgramData");
    const fs::path file = program_data_.path() / "plain-file";
    write_file(file, "x");
    program_data.set(file.string());
    const std::string missing_line = "'ProgramData' environmental variable does not point to an existing directory.";
    EXPECT_FALSE(vc::data_directory());
    log_.clear();
    EXPECT_NO_THROW(vc::store_openvpn_configuration("client\n"));
    EXPECT_NO_THROW(vc::discard_openvpn_configuration());
    expect_records(log_, {{severity_level::error, missing_line},
                          {severity_level::error, "no valid location found to store the OpenVPN configuration"},
                          {severity_level::error, missing_line},
                          {severity_level::error, "no OpenVPN configuration found to be discarded"}});
    EXPECT_EQ(read_file(file), "x");
}

// OpenVPN reads the files with the service's rights: they go only into a
// data folder that is the service's own. One that cannot be made so gives no
// path, and nothing is written through it.
TEST_F(generated_files, only_a_data_folder_of_the_service_is_written_in)
{
    const auto elsewhere = program_data_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::remove_all(directory());
    fs::create_directory_symlink(elsewhere, directory());
    log_.clear();
    EXPECT_FALSE(vc::data_directory());
    vc::store_management_credentials("pw");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    const auto records = controller_records(log_);
    ASSERT_EQ(records.size(), 3u);
    const std::string refused = "[controller] folder '" + directory().string() + "' cannot be made safe: ";
    EXPECT_EQ(records[0].message.substr(0, refused.size()), refused);
    EXPECT_EQ(records[1].message, records[0].message);
    EXPECT_EQ(records[2].message,
              "[controller] no valid location found to store the OpenVPN management interface credentials");

    // Made anew, and written in, where nothing is in the way.
    fs::remove(directory());
    vc::store_management_credentials("pw");
    EXPECT_EQ(mode_of(directory()), 0700u);
    EXPECT_EQ(read_file(directory() / files[3].name), "pw\r\n");
}

} // namespace
