#include "shared/process/stunnel/monitor.hpp"

#include <utility>

#include <boost/log/trivial.hpp>
#include <boost/process/search_path.hpp>
#include <boost/regex.hpp>

#include "shared/platform/environment.hpp"
#include "shared/platform/path_text.hpp"
#include "shared/process/line_text.hpp"

namespace orvi::process::stunnel {

using velmo::status::code;

namespace {

// stunnel's own log line, with its timestamp and its thread: a peer's or a
// setting's text inside a line never passes for one.
const boost::regex& configured_pattern()
{
    static const boost::regex pattern(R"(\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2} LOG5\[ui\]: Configuration successful)");
    return pattern;
}

// An error as stunnel (or the launcher standing in for it) starts the line.
const boost::regex& error_pattern()
{
    static const boost::regex pattern(R"((?:tstunnel: )?\[!\] .*)");
    return pattern;
}

} // namespace

boost::filesystem::path find_stunnel_executable()
{
    const std::string file = orvi::platform::program_file_name("tstunnel");
    const auto beside = orvi::platform::executable_directory() / "stunnel" / file;
    if (something_exists_at(beside)) {
        return beside;
    }
    if (const auto program_files = orvi::platform::environment_variable("ProgramFiles")) {
        const auto installed = boost::filesystem::path(*program_files) / "stunnel" / "bin" / file;
        if (something_exists_at(installed)) {
            return installed;
        }
    }
    return boost::process::search_path("tstunnel");
}

monitor::monitor(std::vector<std::string> arguments)
    : orvi::process::monitor(find_stunnel_executable(), std::move(arguments))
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
        emit<monitor_signal::failure>(code::stunnel_executable_not_found);
        return false;
    }
    return true;
}

void monitor::on_stdout_line(const std::string& line)
{
    orvi::process::monitor::on_stdout_line(line);
    if (whole_line_matches(configured_pattern(), line)) {
        emit<monitor_signal::active>();
    }
}

void monitor::on_stderr_line(const std::string& line)
{
    orvi::process::monitor::on_stderr_line(line);
    if (whole_line_matches(error_pattern(), line)) {
        BOOST_LOG_TRIVIAL(error) << "[process_monitor] " << name << ": error: " << logged_output(line);
        emit<monitor_signal::failure>(code::stunnel_error);
    }
}

} // namespace orvi::process::stunnel
