#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace orvi::platform {

// The path as UTF-8 text, whatever the system's narrow code page is.
std::string path_to_utf8(const boost::filesystem::path& path);

// The file name of a program: "name.exe" on Windows, the name elsewhere.
std::string program_file_name(const std::string& name);

} // namespace orvi::platform
