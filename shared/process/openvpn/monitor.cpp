#include "shared/process/openvpn/monitor.hpp"

#include <exception>
#include <utility>

#include <boost/log/trivial.hpp>
#include <boost/process/search_path.hpp>
#include <boost/regex.hpp>

#include "shared/platform/environment.hpp"
#include "shared/platform/path_text.hpp"
#include "shared/process/line_text.hpp"

namespace orvi::process::openvpn {

namespace {

using velmo::status::code;

// OpenVPN's own status lines: its timestamp (2.6's form or the older one,
// with the microseconds of verb 4 and above), then the text and nothing after
// it, so that text OpenVPN prints for a profile or a server can never pass
// for one.
std::string status_line(const std::string& text)
{
    return R"((?:\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}|[A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d{2}:\d{2}:\d{2} \d{4}))"
           R"((?: us=\d{1,6})? )" +
           text;
}

// The banner: version, platform, features, and the day it was built.
const boost::regex& version_pattern()
{
    static const boost::regex pattern(
        status_line(R"(OpenVPN \d+\.\d+\.\d+ \S.* built on [A-Z][a-z]{2} [ \d]\d \d{4})"));
    return pattern;
}

const boost::regex& completed_pattern()
{
    static const boost::regex pattern(status_line("Initialization Sequence Completed"));
    return pattern;
}

const boost::regex& completed_with_errors_pattern()
{
    static const boost::regex pattern(
        status_line(R"(Initialization Sequence Completed With Errors(?: \( see [^()]* \))?)"));
    return pattern;
}

// Errors in the options OpenVPN was started with come before its log starts,
// without a timestamp; those in pushed options come with one and are no
// failure of the start.
const boost::regex& configuration_file_pattern()
{
    static const boost::regex pattern(R"(Options error: In \[CMD-LINE\]:\d+: Error opening configuration file: .*)");
    return pattern;
}

const boost::regex& options_error_pattern()
{
    static const boost::regex pattern(R"(Options error: .*)");
    return pattern;
}

const boost::regex& no_adapter_pattern()
{
    static const boost::regex pattern(
        status_line(R"((?:There are no TAP-Windows adapters on this system|)"
                    R"(All TAP-Windows adapters on this system are currently in use)(?:\..*)?)"));
    return pattern;
}

const boost::regex& fatal_error_pattern()
{
    static const boost::regex pattern(status_line("Exiting due to fatal error"));
    return pattern;
}

boost::regex signal_pattern(const std::string& signal)
{
    return boost::regex(status_line("(" + signal + R"()\[(\w+),([^\]]*)\] received, process (\w+))"));
}

const boost::regex& sigusr1_pattern()
{
    static const boost::regex pattern = signal_pattern("SIGUSR1");
    return pattern;
}

const boost::regex& sigterm_pattern()
{
    static const boost::regex pattern = signal_pattern("SIGTERM");
    return pattern;
}

// What the BSD ifconfig and route that OpenVPN runs print on standard error
// when an address or a route is already as wanted.
const boost::regex& harmless_error_pattern()
{
    static const boost::regex pattern(R"(ifconfig: ioctl \(SIOCDIFADDR\): Can't assign requested address|)"
                                      R"(route: writing to routing socket: File exists)");
    return pattern;
}

} // namespace

boost::filesystem::path find_openvpn_executable()
{
    const std::string file = orvi::platform::program_file_name("openvpn");
    const auto beside = orvi::platform::executable_directory() / "OpenVPN" / file;
    if (something_exists_at(beside)) {
        return beside;
    }
    if (const auto program_files = orvi::platform::environment_variable("ProgramFiles")) {
        const auto installed = boost::filesystem::path(*program_files) / "OpenVPN" / "bin" / file;
        if (something_exists_at(installed)) {
            return installed;
        }
    }
    auto found = boost::process::search_path("openvpn");
    if (!found.empty()) {
        return found;
    }
    BOOST_LOG_TRIVIAL(fatal) << "[process_monitor] : OpenVPN executable not found";
    return {};
}

monitor::monitor(std::vector<std::string> arguments)
    : orvi::process::monitor(find_openvpn_executable(), std::move(arguments))
{
}

monitor::~monitor()
{
    // The reader thread is joined before the signals go.
    terminate();
}

bool monitor::start()
{
    emit<monitor_signal::pending>();
    if (!orvi::process::monitor::start()) {
        emit<monitor_signal::failure>(code::openvpn_executable_not_found);
        return false;
    }
    return true;
}

void monitor::on_stdout_line(const std::string& line)
{
    orvi::process::monitor::on_stdout_line(line);
    if (whole_line_matches(version_pattern(), line)) {
        emit<monitor_signal::process_active>();
    } else if (whole_line_matches(completed_with_errors_pattern(), line)) {
        emit<monitor_signal::failure>(code::openvpn_initialization_errors);
    } else if (whole_line_matches(completed_pattern(), line)) {
        emit<monitor_signal::connection_active>();
    } else if (whole_line_matches(configuration_file_pattern(), line)) {
        emit<monitor_signal::failure>(code::openvpn_cannot_open_configuration);
    } else if (whole_line_matches(no_adapter_pattern(), line)) {
        emit<monitor_signal::failure>(code::openvpn_no_tun_tap_adapter);
    } else if (whole_line_matches(fatal_error_pattern(), line)) {
        emit<monitor_signal::failure>(code::openvpn_fatal_error);
    } else if (whole_line_matches(options_error_pattern(), line)) {
        emit<monitor_signal::failure>(code::openvpn_options_error);
    } else if (whole_line_matches(sigusr1_pattern(), line)) {
        BOOST_LOG_TRIVIAL(error) << "[process_monitor] " << name << ": connection lost, reconnecting...";
        emit<monitor_signal::pending>();
    } else if (whole_line_matches(sigterm_pattern(), line)) {
        emit<monitor_signal::failure>(code::openvpn_reconnection_failed);
    }
}

void monitor::on_stderr_line(const std::string& line)
{
    orvi::process::monitor::on_stderr_line(line);
    if (whole_line_matches(harmless_error_pattern(), line)) {
        return;
    }
    emit<monitor_signal::failure>(code::openvpn_error);
}

} // namespace orvi::process::openvpn
