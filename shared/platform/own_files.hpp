#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvi::platform::own_files {

// The files the service writes in its data chain, by their exact names:
// $ProgramData/ORVI/VPN Client holds the configuration and the leftovers
// record, its Logs folder the log files. These alone are the service's own
// there: the only files an upgrade carries over from an earlier version's
// folder.
constexpr const char* data_folder = "VPN Client";
constexpr const char* configuration = "configuration.json";
constexpr const char* leftovers_record = "velmod_leftovers.txt";
constexpr const char* logs_folder = "Logs";

// Whether name is a log file's, VPN_Client_YYYY-MM-DD.<counter>.log (decimal
// digits only); its counter's digits in counter when it is.
bool is_log_file_name(std::string_view name, std::string_view& counter);
// The log file begun on the date with counter.
std::string log_file_name(unsigned year, unsigned month, unsigned day, unsigned long long counter);

// What the service writes in a folder of its chain, known by the folder's
// name ("ORVI", "VPN Client", "Logs"): the names of its files there (and of
// log files, when logs is set), and its folders there with theirs.
struct layout {
    std::vector<std::string> files;
    bool logs = false;
    std::vector<std::string> folders;

    // Whether a file of that name is one the service writes there.
    bool writes(const std::string& name) const;
};
// The layout of the folder of the chain with that name; empty for any other.
layout layout_of(const std::string& folder);

} // namespace orvi::platform::own_files
