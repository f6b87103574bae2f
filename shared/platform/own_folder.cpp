#include "shared/platform/own_folder.hpp"

#include <boost/filesystem/operations.hpp>

namespace orvi::platform {

namespace {

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The random part of a temporary name, as unique_path makes it.
constexpr const char* random_part = "%%%%-%%%%-%%%%";

} // namespace

std::string own_folder::temporary_name(const std::string& name)
{
    // The system's cryptographic random source.
    return boost::filesystem::unique_path(name + "." + random_part + ".tmp").string();
}

bool own_folder::is_temporary_name(const std::string& entry, const std::string& name)
{
    const std::string pattern = name + "." + random_part + ".tmp";
    if (entry.size() != pattern.size()) {
        return false;
    }
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (i >= name.size() + 1 && pattern[i] == '%' ? !is_hex_digit(entry[i]) : entry[i] != pattern[i]) {
            return false;
        }
    }
    return true;
}

} // namespace orvi::platform
