#include "shared/platform/os_version.hpp"

#include <cctype>
#include <vector>

namespace orvi::platform {

os_version decode_windows_version(std::uint32_t value)
{
    const std::uint32_t major = value & 0xFFu;
    const std::uint32_t minor = (value >> 8) & 0xFFu;
    const std::uint32_t build = (value & 0x80000000u) != 0 ? 0u : value >> 16;
    os_version version;
    version.name = "Microsoft Windows";
    version.major = std::to_string(major);
    version.minor = std::to_string(minor);
    version.patch = std::to_string(build);
    version.build = version.patch;
    return version;
}

os_version decode_release(const std::string& name, const std::string& release)
{
    // The leading run of digits and dots, split at the dots.
    std::vector<std::string> numbers(1);
    for (const char c : release) {
        if (c == '.') {
            numbers.emplace_back();
        } else if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
            numbers.back() += c;
        } else {
            break;
        }
    }
    os_version version;
    version.name = name;
    version.major = numbers[0];
    version.minor = numbers.size() > 1 ? numbers[1] : "0";
    version.patch = numbers.size() > 2 ? numbers[2] : "0";
    version.build = release;
    return version;
}

} // namespace orvi::platform
