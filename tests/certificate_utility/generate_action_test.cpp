// Where the generate action writes, and what it refuses, run as a program.
#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/certificate_utility/utility_fixture.hpp"

namespace utility_test {
namespace {

enum class openssl_cnf { beside, missing, folder, elsewhere };

struct generate_case {
    const char* name;
    openssl_cnf configuration_file;
    std::string settings; // configuration.json; BIN and ELSEWHERE stand for those folders
    int exit_code;
    std::vector<std::string> errors; // standard error, without log records; BIN as above
    std::string subject;             // of the written certificate; empty: nothing written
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
};

class generate_action : public utility, public ::testing::WithParamInterface<generate_case> {
protected:
    std::string placed(std::string text) const
    {
        for (const auto& [name, folder] : {std::pair{std::string("BIN"), bin()}, {"ELSEWHERE", root_ / "elsewhere"}}) {
            for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) {
                text.replace(at, name.size(), folder.string());
            }
        }
        return text;
    }
};

TEST_P(generate_action, writes_beside_the_executable_or_refuses)
{
    const auto& c = GetParam();
    if (c.configuration_file != openssl_cnf::beside) {
        fs::remove(bin() / "openssl.cnf");
    }
    if (c.configuration_file == openssl_cnf::folder) {
        fs::create_directory(bin() / "openssl.cnf");
    }
    if (c.configuration_file == openssl_cnf::elsewhere) {
        orvi::test::write_file(root_ / "elsewhere" / "other.cnf",
                               "[req]\ndistinguished_name = dn\n[dn]\nCN = elsewhere\n");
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
