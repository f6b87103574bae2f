/*
 * Passes paths and program names through unchanged; switching to UTF-8 paths does nothing here.
 */
#include "shared/platform/path_text.hpp"

namespace orvi::platform {

std::string path_to_utf8(const boost::filesystem::path& path)
{
    return path.string();
}

void use_utf8_paths() {}

std::string program_file_name(const std::string& name)
{
    return name;
}

} // namespace orvi::platform
