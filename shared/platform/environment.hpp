#pragma once

#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

namespace orvi::platform {

// Value of an environment variable, read literally; no value when unset.
std::optional<std::string> environment_variable(const std::string& name);

// Folder of the running executable.
boost::filesystem::path executable_directory();

} // namespace orvi::platform
