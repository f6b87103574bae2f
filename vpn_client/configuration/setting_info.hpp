#pragma once

#include <string>

namespace velmo::configuration {

// What the settings table knows about one setting.
struct setting_info {
    std::string default_value;
    bool secret = false;
};

} // namespace velmo::configuration
