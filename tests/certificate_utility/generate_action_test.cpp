// Where the generate action writes, and what it refuses, run as a program.
#include <sys/stat.h>

#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "tests/certificate_utility/utility_fixture.hpp"

namespace utility_test {
namespace {

// What is at the configuration file's place: the shipped file, nothing, a
// folder, a FIFO, a link to a file elsewhere, a file over the bound; or a
// file elsewhere that the settings name.
enum class openssl_cnf { beside, missing, folder, fifo, link, large, elsewhere };

struct generate_case {
    const char* name;
    openssl_cnf configuration_file;
    std::string settings; // configuration.json; BIN and ELSEWHERE stand for those folders
    int exit_code;
    std::vector<std::string> errors; // standard error, without log records; BIN as above
    std::string subject;             // of the written certificate; empty: nothing written
    std::string logged = "";         // part of an error record (on standard output); BIN as above
};

// Test names show the case's name instead of its bytes.
void PrintTo(const generate_case& c, std::ostream* out)
{
    *out << c.name;
}

const generate_case generate_cases[] = {
    {"defaults", openssl_cnf::beside, "", 0, {}, "O = ORVI, OU = VPN Client, CN = localhost"},
    {"configuration_elsewhere", openssl_cnf::elsewhere,
     R"({"rest":{"ssl":{"configuration":"ELSEWHERE/other.cnf"}}})", 0, {}, "CN = elsewhere"},
    {"absolute_default_certificate", openssl_cnf::beside,
     R"({"rest":{"ssl":{"certificate":"BIN/ssl_cert.pem"}}})", 1,
     {"Refusing to generate a certificate and private key pair: '\"BIN/ssl_cert\"' is not the default location.",
      "Certificate and private key pair not generated."},
     ""},
    {"other_key_name", openssl_cnf::beside, R"({"rest":{"ssl":{"private_key":"other.pem"}}})", 1,
     {"Refusing to generate a certificate and private key pair: '\"BIN/other.pem\"' is not the default location.",
      "Certificate and private key pair not generated."},
     ""},
    {"missing_configuration_reported_first", openssl_cnf::missing,
     R"({"rest":{"ssl":{"certificate":"other.pem"}}})", 1,
     {"OpenSSL configuration file '\"BIN/openssl.cnf\"' does not exist.",
      "Certificate and private key pair not generated."},
     ""},
    {"configuration_is_a_folder", openssl_cnf::folder, "", 1,
     {"Certificate and private key pair not generated."}, ""},
    // Opened without blocking and without following a link.
    {"configuration_is_a_fifo", openssl_cnf::fifo, "", 1, {"Certificate and private key pair not generated."}, "",
     "[openssl] unable to load configuration file 'BIN/openssl.cnf': the file is not a file that only administrators "
     "can change (it is not a regular file: a FIFO, a device or a folder)"},
    {"configuration_is_a_link", openssl_cnf::link, "", 1, {"Certificate and private key pair not generated."}, "",
     "[openssl] unable to load configuration file 'BIN/openssl.cnf': the file is not a file that only administrators "
     "can change (it is a link)"},
    {"configuration_over_64_kib", openssl_cnf::large, "", 1, {"Certificate and private key pair not generated."},
     "", "[openssl] unable to load configuration file 'BIN/openssl.cnf': the file is larger than 64 KiB"},
};

class generate_action : public utility, public ::testing::WithParamInterface<generate_case> {};

TEST_P(generate_action, writes_beside_the_executable_or_refuses)
{
    const auto& c = GetParam();
    if (c.configuration_file != openssl_cnf::beside) {
        fs::remove(bin() / "openssl.cnf");
    }
    if (c.configuration_file == openssl_cnf::folder) {
        fs::create_directory(bin() / "openssl.cnf");
    }
    const std::string elsewhere = "[req]\ndistinguished_name = dn\n[dn]\nCN = elsewhere\n";
    if (c.configuration_file == openssl_cnf::elsewhere || c.configuration_file == openssl_cnf::link) {
        orvi::test::write_file(root_ / "elsewhere" / "other.cnf", elsewhere);
    }
    if (c.configuration_file == openssl_cnf::link) {
        fs::create_symlink(root_ / "elsewhere" / "other.cnf", bin() / "openssl.cnf");
    }
    if (c.configuration_file == openssl_cnf::fifo) {
        ASSERT_EQ(::mkfifo((bin() / "openssl.cnf").c_str(), 0600), 0);
    }
    if (c.configuration_file == openssl_cnf::large) {
        orvi::test::write_file(bin() / "openssl.cnf", elsewhere + "#" + std::string(64 * 1024, ' ') + "\n");
    }
    if (!c.settings.empty()) {
        configure(placed(c.settings));
    }

    const auto result = run({"--generate"});
    EXPECT_EQ(result.exit_code, c.exit_code);
    std::string errors;
    for (const auto& e : c.errors) {
        errors += placed(e) + "\n";
    }
    std::string printed;
    for (std::size_t begin = 0, end; begin < result.err.size(); begin = end + 1) {
        end = result.err.find('\n', begin);
        const auto line = result.err.substr(begin, end - begin + 1);
        if (line.rfind("[", 0) != 0) { // a log record begins with its time stamp
            printed += line;
        }
    }
    EXPECT_EQ(printed, errors) << result.err;
    if (!c.logged.empty()) {
        EXPECT_NE(result.out.find(placed(c.logged)), std::string::npos) << result.out;
    }

    const bool written = !c.subject.empty();
    for (const auto* name : {"ssl_cert.pem", "ssl_cert.cer", "ssl_key.pem"}) {
        EXPECT_EQ(fs::exists(bin() / name), written) << name;
        EXPECT_FALSE(fs::exists(work() / name)) << name;
    }
    if (written) {
        orvi::test::program_options options;
        options.arguments = {"/usr/bin/openssl", "x509", "-noout", "-subject", "-in", (bin() / "ssl_cert.pem").string()};
        EXPECT_EQ(orvi::test::run_program(options).out, "subject=" + c.subject + "\n");
        struct stat info {};
        ASSERT_EQ(::stat((bin() / "ssl_key.pem").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, generate_action, ::testing::ValuesIn(generate_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A key that cannot be written leaves the certificate and key of the last
// generation as they were, with their modes: the three files are renamed into
// place only once all are written.
TEST_F(utility, failed_key_write_leaves_the_old_certificate_and_key)
{
    ASSERT_EQ(run({"--generate"}).exit_code, 0);
    struct old_file {
        const char* name;
        mode_t mode;
        std::string text;
    };
    std::vector<old_file> files = {{"ssl_cert.pem", 0644, ""}, {"ssl_cert.cer", 0644, ""}, {"ssl_key.pem", 0600, ""}};
    for (auto& f : files) {
        f.text = orvi::test::read_file(bin() / f.name);
    }
    // No file may grow past 1536 bytes: the certificate files fit, the key does not.
    const std::size_t bound = 3 * 512;
    ASSERT_LT(files[0].text.size(), bound);
    ASSERT_LT(files[1].text.size(), bound);
    ASSERT_GT(files[2].text.size(), bound);
    wrapper_ = {"/bin/sh", "-c", "trap '' XFSZ && ulimit -f 3 && exec \"$@\"", "sh"};
    const auto result = run({"--generate"});
    wrapper_.clear();

    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.out.find("[openssl] unable to write key to '" + (bin() / "ssl_key.pem").string() + "'"),
              std::string::npos)
        << result.out;
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(orvi::test::read_file(bin() / f.name), f.text);
        struct stat info {};
        ASSERT_EQ(::stat((bin() / f.name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, f.mode);
    }
    // The program, its configuration and the three files: no temporary file is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(bin()), fs::directory_iterator()), 5);
}

// The generator's error records reach standard output; its info and warnings do not.
TEST_F(utility, only_error_records_reach_the_console)
{
    fs::remove(bin() / "openssl.cnf");
    fs::create_directory(bin() / "openssl.cnf");
    const auto result = run({"--generate"}, true);
    EXPECT_NE(result.out.find("[error]   [openssl] "), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("loading configuration file"), std::string::npos) << result.out;

    orvi::test::write_file(bin() / "warned.cnf", "[req]\ndistinguished_name = dn\n[dn]\nCN = x\n");
    configure(R"({"rest":{"ssl":{"configuration":"warned.cnf"}}})");
    const auto warned = run({"--generate"}, true);
    EXPECT_EQ(warned.exit_code, 0);
    EXPECT_EQ(warned.out.find("[openssl]"), std::string::npos) << warned.out;
}

} // namespace
} // namespace utility_test
