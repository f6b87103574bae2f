/*
 * Runs the certificate utility's command line. run prints a banner and parses the options. It then
 * walks the fixed actions table and runs every requested action through run_action, stopping at
 * the first failure. After that it prints the version if asked, and the description and usage when
 * help is asked or no option is given. Option names in option_table must match the option strings
 * in actions, since the two are joined only by given.count.
 */
#include "certificate_utility/utility.hpp"

#include <exception>
#include <iostream>
#include <string>

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/trivial.hpp>
#include <boost/program_options.hpp>

#include "certificate_utility/firefox_override.hpp"
#include "certificate_utility/generate_action.hpp"
#include "certificate_utility/system_trust_store.hpp"

namespace certificate_utility {

namespace po = boost::program_options;

namespace {

// These names appear in the banner, the description and the version line.
constexpr const char* company = "ORVI";
constexpr const char* product = "VPN Client";

// One command-line action: the option that selects it, the function that performs it, and the
// lines printed before it runs, on success and on failure.
struct action {
    const char* option;
    bool (*run)();
    const char* progress;
    const char* success; // empty: the action never succeeds
    const char* failure;
};

// Actions run in this order, whatever order the command line gives. For example, "--install-system
// --generate" generates first.
const action actions[] = {
    {"generate", generate_pair, "Generating certificate and private key pair...",
     "Certificate and private key pair generated.", "Certificate and private key pair not generated."},
    {"install-system", install_certificate_to_system,
     "Installing certificate to the operating system's trust store...", "",
     "Certificate is not installed to the operating system's trust store."},
    {"uninstall-system", uninstall_certificate_from_system,
     "Uninstalling certificate from the operating system's trust store...", "",
     "Certificate is not uninstalled from the operating system's trust store."},
    {"install-firefox", install_firefox_action,
     "Installing certificate to every Firefox profile's certificate override database...",
     "Certificate is installed to every Firefox profile's certificate override database.",
     "Certificate is not installed to every Firefox profile's certificate override database."},
    {"uninstall-firefox", uninstall_firefox_action,
     "Uninstalling certificate from every Firefox profile's certificate override database...",
     "Certificate is uninstalled from every Firefox profile's certificate override database.",
     "Certificate is not uninstalled from every Firefox profile's certificate override database."},
};

po::options_description option_table()
{
    // The help text is laid out for 80 columns, and descriptions start at column 40 at most.
    po::options_description table("Options", 80, 40);
    // clang-format off
    table.add_options()
        ("generate", "generate the certificate and private key pair")
        ("install-system", "install the certificate to the operating system's trust store")
        ("uninstall-system", "uninstall the certificate from the operating system's trust store")
        ("install-firefox", "install the certificate to every Firefox profile's certificate override database")
        ("uninstall-firefox", "uninstall the certificate from every Firefox profile's certificate override database")
        ("version,v", "output version information and exit")
        ("help,h", "display this help message and exit");
    // clang-format on
    return table;
}

void print_description()
{
    std::cout << std::endl;
    std::cout << "This application is a certificate utility for the " << product << "." << std::endl;
    std::cout << "Unless specifically instructed by " << company
              << "'s support staff, please do not run this application manually." << std::endl;
}

void print_usage(const char* program, const po::options_description& table)
{
    std::cout << std::endl;
    // program is null when argc is 0, and then the usage line shows no program name.
    std::cout << "Usage: " << (program != nullptr ? program : "") << " [<command>] [options]" << std::endl;
    std::cout << std::endl;
    std::cout << table << std::flush;
}

// Runs one action with its console lines. An exception that escapes it is
// reported as the action's failure.
bool run_action(const action& step)
{
    std::cout << std::endl;
    std::cout << step.progress << std::endl;
    bool succeeded = false;
    try {
        succeeded = step.run();
    } catch (const std::exception& e) {
        std::cerr << "Unexpected error: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Unexpected error." << std::endl;
    }
    if (!succeeded) {
        std::cerr << step.failure << std::endl;
        return false;
    }
    // An empty success string prints nothing after a successful run.
    if (*step.success != '\0') {
        std::cout << step.success << std::endl;
    }
    return true;
}

} // namespace

int run(int argc, const char* const argv[])
{
    // Only error records reach the log, so warnings such as configuration fallbacks are not shown.
    boost::log::core::get()->set_filter(boost::log::trivial::severity >= boost::log::trivial::error);

    std::cout << "Welcome to the " << company << " " << product << " certificate utility!" << std::endl;

    const auto table = option_table();
    const char* program = argc > 0 ? argv[0] : nullptr;
    po::variables_map given;
    try {
        // An unknown option or a malformed value throws here. The usage is printed and the exit
        // code is 1 before any action runs.
        po::store(po::parse_command_line(argc, argv, table), given);
    } catch (const std::exception& e) {
        std::cout << std::endl;
        std::cerr << e.what() << std::endl;
        print_usage(program, table);
        return 1;
    }
    po::notify(given);

    for (const auto& step : actions) {
        // The first action that fails ends the run with 1, so the later actions are not attempted.
        if (given.count(step.option) != 0 && !run_action(step)) {
            return 1;
        }
    }
    // The version is printed after any actions. With "--version" alone, the run returns 0.
    if (given.count("version") != 0) {
        std::cout << std::endl;
        std::cout << product << " version " << ORVI_VERSION << std::endl;
    }
    // An empty map means no option was given. Both that case and "--help" print the description
    // and usage and return 1.
    if (given.count("help") != 0 || given.empty()) {
        print_description();
        print_usage(program, table);
        return 1;
    }
    return 0;
}

} // namespace certificate_utility
