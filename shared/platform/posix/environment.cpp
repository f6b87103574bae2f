#include "shared/platform/environment.hpp"

#include <cstdlib>

#include <boost/dll/runtime_symbol_info.hpp>

namespace orvi::platform {

std::optional<std::string> environment_variable(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

boost::filesystem::path executable_directory()
{
    return boost::dll::program_location().parent_path();
}

} // namespace orvi::platform
