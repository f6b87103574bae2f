// The utility's command line, run as a program.
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "tests/certificate_utility/utility_fixture.hpp"

namespace utility_test {
namespace {

// Joins two expected-line lists. The left list is taken by value, so the copy is extended and
// returned and neither argument changes; this is how generated output is joined with version
// output and how the help and usage blocks are appended.
std::vector<line> operator+(std::vector<line> a, const std::vector<line>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Whether the run should leave ssl_cert.pem, ssl_cert.cer and ssl_key.pem in bin(): all three
// present, or none of them.
enum class files { none, generated };

struct command_line_case {
    const char* name;
    std::vector<std::string> arguments;
    // False deletes bin()/openssl.cnf before the run, so generation fails for lack of its
    // configuration.
    bool with_openssl_cnf;
    int exit_code;
    // Lines after the banner; "PROGRAM" stands for the program's path.
    std::vector<line> lines;
    bool help;   // the description lines and the usage block follow
    bool usage;  // the usage block follows
    files written;
};

// Test names show the case's name instead of its bytes.
void PrintTo(const command_line_case& c, std::ostream* out)
{
    *out << c.name;
}

// A successful generation prints a blank line and two progress lines, all on stdout ('o'); 'e'
// marks a stderr line.
const std::vector<line> generated = {{'o', ""},
                                     {'o', "Generating certificate and private key pair..."},
                                     {'o', "Certificate and private key pair generated."}};
const std::vector<line> version = {{'o', ""}, {'o', "VPN Client version 1.4.4"}};

// Option errors print a blank stdout line and then the message on stderr; every case built with
// this sets usage, so the usage block follows the message.
std::vector<line> command_line_error(const std::string& message)
{
    return {{'o', ""}, {'e', message}};
}

// Order and exit codes are what these cases pin down. For example, "-vh" prints the version and
// then help, and exits 1 although "-v" alone exits 0. "-v --generate ignored" prints generation
// output before the version despite the flag order, and the stray word is not an error.
const command_line_case command_line_cases[] = {
    {"no_arguments", {}, true, 1, {}, true, false, files::none},
    {"only_words", {"generate", "now"}, true, 1, {}, true, false, files::none},
    {"version", {"--version"}, true, 0, version, false, false, files::none},
    {"version_short", {"-v"}, true, 0, version, false, false, files::none},
    {"version_and_help_joined", {"-vh"}, true, 1, version, true, false, files::none},
    {"help", {"--help"}, true, 1, {}, true, false, files::none},
    {"help_after_generation", {"--help", "--generate"}, true, 1, generated, true, false, files::generated},
    {"generate_abbreviated", {"--gen"}, true, 0, generated, false, false, files::generated},
    {"generate_and_version", {"-v", "--generate", "ignored"}, true, 0, generated + version, false, false,
     files::generated},
    {"firefox_waits_for_failed_generation",
     {"--install-firefox", "--generate"},
     false,
     1,
     {{'o', ""},
      {'o', "Generating certificate and private key pair..."},
      {'e', "OpenSSL configuration file 'BIN/openssl.cnf\"' does not exist."},
      {'e', "Certificate and private key pair not generated."}},
     false,
     false,
     files::none},
    {"install_system_before_uninstall",
     {"--uninstall-system", "--install-system"},
     true,
     1,
     {{'o', ""},
      {'o', "Installing certificate to the operating system's trust store..."},
      {'e', "Certificate installation has not yet been implemented on Windows."},
      {'e', "Certificate is not installed to the operating system's trust store."}},
     false,
     false,
     files::none},
    {"uninstall_system",
     {"--uninstall-system"},
     true,
     1,
     {{'o', ""},
      {'o', "Uninstalling certificate from the operating system's trust store..."},
      {'e', "Uninstalling certificate from the operating system's trust store is not yet implemented."},
      {'e', "Certificate is not uninstalled from the operating system's trust store."}},
     false,
     false,
     files::none},
    {"ambiguous_install", {"--install"}, true, 1,
     command_line_error("option '--install' is ambiguous and matches '--install-firefox', and '--install-system'"),
     false, true, files::none},
    {"ambiguous_un", {"--un"}, true, 1,
     command_line_error("option '--un' is ambiguous and matches '--uninstall-firefox', and '--uninstall-system'"),
     false, true, files::none},
    {"generate_twice", {"--generate", "--generate"}, true, 1,
     command_line_error("option '--generate' cannot be specified more than once"), false, true, files::none},
    {"switch_with_value", {"--generate=yes"}, true, 1,
     command_line_error("option '--generate' does not take any arguments"), false, true, files::none},
    {"unknown_option", {"--generate", "--nope"}, true, 1, command_line_error("unrecognised option '--nope'"), false,
     true, files::none},
};

class command_line : public utility, public ::testing::WithParamInterface<command_line_case> {};

TEST_P(command_line, prints_and_exits_as_expected)
{
    const auto& c = GetParam();
    if (!c.with_openssl_cnf) {
        fs::remove(bin() / "openssl.cnf");
    }
    // Rewrites the first "BIN/" in each expected line to a quote, the bin() path and a slash. For
    // example, 'BIN/openssl.cnf"' becomes '"<bin>/openssl.cnf"', which is the quoted path the
    // utility prints; the 4 is the length of "BIN/".
    auto lines = c.lines;
    for (auto& l : lines) {
        const auto at = l.text.find("BIN/");
        if (at != std::string::npos) {
            l.text.replace(at, 4, "\"" + bin().string() + "/");
        }
    }
    // The help block always comes before the usage block, and help implies usage, so a help case
    // never sets usage as well.
    if (c.help) {
        lines = lines + help_block();
    }
    if (c.help || c.usage) {
        lines = lines + usage_block(program().string());
    }
    expect_run(c.arguments, c.exit_code, lines);
    // Each generated file must exist exactly when the case expects generation, so a failed or
    // skipped generation must leave none of them behind.
    EXPECT_EQ(fs::exists(bin() / "ssl_cert.pem"), c.written == files::generated);
    EXPECT_EQ(fs::exists(bin() / "ssl_cert.cer"), c.written == files::generated);
    EXPECT_EQ(fs::exists(bin() / "ssl_key.pem"), c.written == files::generated);
}

// Suite instances are named by the case name, so they read like the cases in the table.
INSTANTIATE_TEST_SUITE_P(cases, command_line, ::testing::ValuesIn(command_line_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The utility changes no file of velmod's, whatever the action: a malformed
// configuration, or one velmod would not trust, is left where it is for
// velmod to deal with.
TEST_F(utility, configuration_is_left_as_it_is_by_every_action)
{
    // These argument lists cover no arguments, version with help, each action, and a switch given
    // a value.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"--version", "--help"}, {"--uninstall-system"}, {"--generate=1"}, {"--generate"},
        {"--install-system"}, {"--install-firefox"}, {"--uninstall-firefox"},
    };
    const fs::path file = program_data_.data_directory() / "configuration.json";
    for (const auto& arguments : cases) {
        SCOPED_TRACE(arguments.empty() ? "(none)" : arguments.front());
        // The malformed file is written again before each run, so every action starts from the
        // same broken configuration.
        configure("{ not json");
        run(arguments);
        EXPECT_EQ(orvi::test::read_file(file), "{ not json");
    }
    // A valid configuration with group write permission (0664) must also come through generation
    // byte for byte.
    configure(R"({"proxy":{"host":"h"}})");
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
    run({"--generate"});
    EXPECT_EQ(orvi::test::read_file(file), R"({"proxy":{"host":"h"}})");
    // Only configuration.json remains in the data directory, so no action left any other file
    // there.
    EXPECT_EQ(std::distance(fs::directory_iterator(program_data_.data_directory()), fs::directory_iterator()), 1);
}

} // namespace
} // namespace utility_test
