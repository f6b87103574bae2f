// The files the settings name, as the generate and install-firefox actions
// take them: only where administrators alone can change the file and every
// folder above it, and the certificate only at its default place.
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "tests/certificate_utility/utility_fixture.hpp"

namespace utility_test {
namespace {

struct administered_case {
    const char* name;
    // What becomes of openssl.cnf and ssl_cert.pem beside the program (or of
    // the program's folder), after a generation with the defaults.
    std::string change;
    std::string settings; // configuration.json; ELSEWHERE stands for a folder of root's
    // Why each action refuses the file it reads (BIN stands for the
    // program's folder), after the file's name.
    std::string why;
    // Or the line each prints when it refuses before it reads; all empty: both run.
    std::string generate_refusal = "";
    std::string install_refusal = "";
};

void PrintTo(const administered_case& c, std::ostream* out)
{
    *out << c.name;
}

const std::string not_administered = "is not a file that only administrators can change (";

const administered_case administered_cases[] = {
    {"defaults", "", "", ""},
    {"owned_by_another_user", "chown", "", not_administered + "it is owned by user 65534)"},
    {"written_by_others", "chmod", "", not_administered + "it may be written by others (mode 0666))"},
    {"a_link", "link", "", not_administered + "it is a link)"},
    {"in_a_folder_others_write", "open folder", "",
     not_administered + "'BIN' may be written by others (mode 0777, no sticky bit))"},
    {"in_a_folder_of_another_user", "foreign folder", "", not_administered + "'BIN' is owned by user 65534)"},
    {"certificate_named_elsewhere", "", R"({"rest":{"ssl":{"certificate":"ELSEWHERE/ssl_cert.pem"}}})", "",
     "Refusing to generate a certificate and private key pair: '\"ELSEWHERE/ssl_cert\"' is not the default location.",
     "Refusing to install certificate \"ELSEWHERE/ssl_cert.pem\": it is not the default location."},
};

class administered_file : public utility, public ::testing::WithParamInterface<administered_case> {
protected:
    // Changes the file as the case says; the program's folder for the folder cases.
    void change(const fs::path& file) const
    {
        const auto& c = GetParam().change;
        if (c == "chown") {
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        } else if (c == "chmod") {
            ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
        } else if (c == "link") {
            const auto real = root_ / "elsewhere" / file.filename();
            fs::rename(file, real);
            fs::create_symlink(real, file);
        } else if (c == "open folder") {
            ASSERT_EQ(::chmod(bin().c_str(), 0777), 0);
        } else if (c == "foreign folder") {
            ASSERT_EQ(::chown(bin().c_str(), 65534, 65534), 0);
        }
    }

    fs::path profile() const { return drive() / "home" / "alice" / ".mozilla" / "firefox" / "abcd.default-esr"; }

    // Standard error without log records.
    static std::string printed(const std::string& err)
    {
        std::string lines;
        for (std::size_t begin = 0, end; begin < err.size(); begin = end + 1) {
            end = err.find('\n', begin);
            const auto line = err.substr(begin, end - begin + 1);
            if (line.rfind("[", 0) != 0) {
                lines += line;
            }
        }
        return lines;
    }
};

// The generate action reads the OpenSSL configuration, the install-firefox
// action the certificate: both refuse a file, and a folder above it, that
// someone other than the administrators could have changed, for the same
// reason, and the certificate anywhere but where generate writes it.
TEST_P(administered_file, generate_and_install_firefox_refuse_the_same)
{
    const auto& c = GetParam();
    ASSERT_EQ(run({"--generate"}).exit_code, 0);
    fs::create_directories(root_ / "elsewhere");
    fs::copy_file(bin() / "ssl_cert.pem", root_ / "elsewhere" / "ssl_cert.pem");
    fs::create_directories(profile());
    if (!c.settings.empty()) {
        configure(placed(c.settings));
    }
    const auto configuration = bin() / "openssl.cnf";
    const auto certificate = bin() / "ssl_cert.pem";
    const auto generated = orvi::test::read_file(certificate);
    ASSERT_NO_FATAL_FAILURE(change(configuration));
    if (c.change != "open folder" && c.change != "foreign folder") {
        ASSERT_NO_FATAL_FAILURE(change(certificate));
    }

    const auto generate = run({"--generate"});
    const auto install = run({"--install-firefox"});
    const auto override_file = profile() / "cert_override.txt";
    if (c.why.empty() && c.install_refusal.empty()) {
        EXPECT_EQ(generate.exit_code, 0) << generate.out << generate.err;
        EXPECT_NE(orvi::test::read_file(certificate), generated);
        EXPECT_EQ(install.exit_code, 0) << install.out << install.err;
        EXPECT_EQ(orvi::test::read_file(override_file), header + override_entry_of(certificate));
        return;
    }
    EXPECT_EQ(generate.exit_code, 1);
    if (c.why.empty()) {
        EXPECT_EQ(printed(generate.err), placed(c.generate_refusal) + "\nCertificate and private key pair not generated.\n");
    } else {
        EXPECT_NE(generate.out.find("[openssl] unable to load configuration file '" + configuration.string() +
                                    "': the file " + placed(c.why)),
                  std::string::npos)
            << generate.out;
    }
    EXPECT_EQ(install.exit_code, 1);
    const auto install_lines = c.why.empty() ? placed(c.install_refusal) + "\n"
                                             : "Certificate " + quoted(certificate) + " " + placed(c.why) +
                                                   ".\nCannot generate certificate override entry.\n";
    EXPECT_EQ(printed(install.err),
              install_lines + "Certificate is not installed to every Firefox profile's certificate override database.\n");
    EXPECT_FALSE(fs::exists(override_file));
}

INSTANTIATE_TEST_SUITE_P(cases, administered_file, ::testing::ValuesIn(administered_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace utility_test
