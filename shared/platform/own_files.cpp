#include "shared/platform/own_files.hpp"

#include <algorithm>
#include <cstdio>

namespace orvi::platform::own_files {

namespace {

const char* const log_prefix = "VPN_Client_";
const char* const log_suffix = ".log";

// The decimal digits at the front of text, taken off it.
std::string_view take_digits(std::string_view& text)
{
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
        ++n;
    }
    const auto digits = text.substr(0, n);
    text.remove_prefix(n);
    return digits;
}

bool take_text(std::string_view& text, std::string_view expected)
{
    if (text.substr(0, expected.size()) != expected) {
        return false;
    }
    text.remove_prefix(expected.size());
    return true;
}

} // namespace

bool is_log_file_name(std::string_view name, std::string_view& counter)
{
    if (!take_text(name, log_prefix) || take_digits(name).size() != 4 || !take_text(name, "-")
        || take_digits(name).size() != 2 || !take_text(name, "-") || take_digits(name).size() != 2
        || !take_text(name, ".")) {
        return false;
    }
    counter = take_digits(name);
    return !counter.empty() && name == log_suffix;
}

std::string log_file_name(unsigned year, unsigned month, unsigned day, unsigned long long counter)
{
    char date[16];
    std::snprintf(date, sizeof(date), "%04u-%02u-%02u", year, month, day);
    return log_prefix + std::string(date) + "." + std::to_string(counter) + log_suffix;
}

bool layout::writes(const std::string& name) const
{
    std::string_view counter;
    return std::find(files.begin(), files.end(), name) != files.end() || (logs && is_log_file_name(name, counter));
}

layout layout_of(const std::string& folder)
{
    if (folder == "ORVI") {
        return {{}, false, {data_folder}};
    }
    if (folder == data_folder) {
        return {{configuration, leftovers_record}, false, {logs_folder}};
    }
    if (folder == logs_folder) {
        return {{}, true, {}};
    }
    return {};
}

} // namespace orvi::platform::own_files
