#pragma once

#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/log/trivial.hpp>

namespace orvi::logging {

// Set-up of the global trivial logger: a rotating file in
// $ProgramData/ORVI/VPN Client/Logs, the console, and a severity filter that
// follows the configuration's log.severity_level.
class logger {
public:
    // Log files are named VPN_Client_<date>.<counter>.log (line_sink).
    static constexpr unsigned long long rotation_size = 10485760;
    static constexpr unsigned max_files = 31;
    // What outside input may write (line_sink's budget): at this rate a
    // flood of any kind, sustained, takes kept_hours to rotate the files
    // away (3762 bytes a second); the burst lets a connect's lines through
    // whole.
    static constexpr unsigned long long kept_hours = 24;
    static constexpr unsigned long long budget_rate = rotation_size * max_files / (kept_hours * 3600);
    static constexpr unsigned long long budget_burst = 65536;

    // Called once, before the components that log are started.
    static void initialize();
    // $ProgramData/ORVI/VPN Client/Logs; empty when ProgramData is unset or empty.
    static boost::filesystem::path log_directory();
    // True when name is one of the six level names and the filter was set.
    static bool parse_severity_level(const std::string& name);
    // Logs the change and lets records of level and above pass.
    static void set_severity_level(boost::log::trivial::severity_level level);
};

} // namespace orvi::logging
