#pragma once

#include <cstdint>
#include <string>

#include "shared/platform/os_version.hpp"

namespace orvi::auxiliary {

struct operating_system_version {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t patch = 0;
    std::string build;

    // "major.minor.patch (Build build)", also when empty.
    std::string to_string() const;
    // No number and no build text.
    bool empty() const;
};

struct operating_system {
    operating_system();

    std::string name;
    operating_system_version version;

    // The name alone when the version is empty, else the name and the version text.
    std::string to_string() const;
    bool empty() const;
};

// The running system's description; a failed detection leaves the version
// empty and is only logged.
operating_system detect_operating_system();

// The description built from what the version query reported, as
// detect_operating_system does it.
operating_system make_operating_system(const orvi::platform::os_version& reported);

} // namespace orvi::auxiliary
