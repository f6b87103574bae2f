#pragma once

// certificate_utility copied with its openssl.cnf into a folder of its own
// and run there with a fresh ProgramData, a moved system drive and a working
// folder elsewhere.
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/program_data.hpp"
#include "tests/support/program_run.hpp"

namespace utility_test {

namespace fs = boost::filesystem;

// One console line: 'o' for standard output, 'e' for standard error.
struct line {
    char stream;
    std::string text;
};

inline std::vector<line> help_block()
{
    return {
        {'o', ""},
        {'o', "This application is a certificate utility for the VPN Client."},
        {'o', "Unless specifically instructed by ORVI's support staff, please do not run this application manually."},
    };
}

inline std::vector<line> usage_block(const std::string& program)
{
    return {
        {'o', ""},
        {'o', "Usage: " + program + " [<command>] [options]"},
        {'o', ""},
        {'o', "Options:"},
        {'o', "  --generate            generate the certificate and private key pair"},
        {'o', "  --install-system      install the certificate to the operating system's trust"},
        {'o', "                        store"},
        {'o', "  --uninstall-system    uninstall the certificate from the operating system's "},
        {'o', "                        trust store"},
        {'o', "  --install-firefox     install the certificate to every Firefox profile's "},
        {'o', "                        certificate override database"},
        {'o', "  --uninstall-firefox   uninstall the certificate from every Firefox profile's "},
        {'o', "                        certificate override database"},
        {'o', "  -v [ --version ]      output version information and exit"},
        {'o', "  -h [ --help ]         display this help message and exit"},
    };
}

// Firefox's certificate override file: its header, an entry of another site,
// and an older entry of the utility's own.
inline const std::string header =
    "# PSM Certificate Override Settings file\n"
    "# This is a generated file!  Do not edit.\n";
inline const std::string other = "example.org:443\tOID.2.16.840.1.101.3.4.2.1\tAA:BB\tU\tA===\n";
inline const std::string older = "localhost:9250\tOID.2.16.840.1.101.3.4.2.1\t00:11\tU\tA===\n";

inline const line banner{'o', "Welcome to the ORVI VPN Client certificate utility!"};

inline std::string joined(const std::vector<line>& lines, const std::string& streams)
{
    std::string text;
    for (const auto& l : lines) {
        if (streams.find(l.stream) != std::string::npos) {
            text += l.text + "\n";
        }
    }
    return text;
}

// A path as the utility writes it in its messages.
inline std::string quoted(const fs::path& path)
{
    return "\"" + path.string() + "\"";
}

// The override entry line, with its line break, that the utility writes for
// the certificate, as openssl computes its fingerprint.
inline std::string override_entry_of(const fs::path& pem)
{
    orvi::test::program_options options;
    options.arguments = {"/usr/bin/openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", pem.string()};
    const auto printed = orvi::test::run_program(options).out;
    return "localhost:9250\tOID.2.16.840.1.101.3.4.2.1\t" + printed.substr(printed.find('=') + 1, 95) + "\tU\tA===\n";
}

class utility : public orvi::test::program_data_test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / fs::unique_path("orvi-utility-%%%%-%%%%");
        fs::create_directories(bin());
        fs::create_directories(work());
        fs::create_directories(drive() / "home");
        orvi::test::copy_program(ORVI_CERTIFICATE_UTILITY, program());
        fs::copy_file(ORVI_OPENSSL_CNF, bin() / "openssl.cnf");
    }

    void TearDown() override
    {
        boost::system::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path bin() const { return root_ / "bin"; }
    fs::path work() const { return root_ / "work"; }
    fs::path drive() const { return root_ / "drive"; }
    fs::path program() const { return bin() / "certificate_utility"; }

    // text with BIN and ELSEWHERE replaced by the program's folder and a folder beside it.
    std::string placed(std::string text) const
    {
        for (const auto& [name, folder] : {std::pair{std::string("BIN"), bin()}, {"ELSEWHERE", root_ / "elsewhere"}}) {
            for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) {
                text.replace(at, name.size(), folder.string());
            }
        }
        return text;
    }

    void configure(const std::string& json)
    {
        orvi::test::write_file(program_data_.data_directory() / "configuration.json", json);
    }

    orvi::test::program_result run(const std::vector<std::string>& arguments, bool interleaved = false)
    {
        orvi::test::program_options options;
        options.arguments = wrapper_;
        options.arguments.push_back(program().string());
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.working_directory = work();
        options.environment = {{"SystemDrive", drive().string()}};
        return run_program(options, interleaved);
    }

    // Runs twice: once with the two streams apart, to see which line goes
    // where, and once sharing one file, to see their order.
    // prepare runs before each run and sets the files up afresh.
    void expect_run(const std::vector<std::string>& arguments, int exit_code, std::vector<line> lines,
                    const std::function<void()>& prepare = [] {})
    {
        lines.insert(lines.begin(), banner);
        prepare();
        const auto apart = run(arguments);
        EXPECT_EQ(apart.exit_code, exit_code);
        EXPECT_EQ(apart.out, joined(lines, "o"));
        EXPECT_EQ(apart.err, joined(lines, "e"));
        prepare();
        const auto together = run(arguments, true);
        EXPECT_EQ(together.exit_code, exit_code);
        EXPECT_EQ(together.out, joined(lines, "oe"));
    }

    fs::path root_;
    // A program that runs the utility with its arguments after these, such as unshare.
    std::vector<std::string> wrapper_;
};

} // namespace utility_test
