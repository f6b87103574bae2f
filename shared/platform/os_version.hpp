#pragma once

#include <cstdint>
#include <string>

namespace orvi::platform {

// The running system's version as its version query reports it: the system's
// name and each number as decimal text (read back as integers by the caller).
struct os_version {
    std::string name;
    std::string major;
    std::string minor;
    std::string patch;
    std::string build;
};

// Name of the running system ("Microsoft Windows" on Windows, "Linux" here).
std::string os_name();

// Asks the system for its version.
os_version query_os_version();

// The packed value of the Windows version query: major in the lowest byte,
// minor in the next, build in the high word unless bit 31 is set (then 0).
os_version decode_windows_version(std::uint32_t value);

// A kernel release text such as "6.1.0-18-amd64": major, minor and patch are
// the dot-separated numbers it begins with (a missing minor or patch is "0";
// no leading number gives an empty major); build is the whole release text.
os_version decode_release(const std::string& name, const std::string& release);

} // namespace orvi::platform
