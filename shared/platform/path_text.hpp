#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace orvi::platform {

// The path as UTF-8 text, whatever the system's narrow code page is.
std::string path_to_utf8(const boost::filesystem::path& path);

// Makes the narrow text of Boost.Filesystem paths UTF-8 for the whole
// process, whatever the system's code page (on Windows before 10 version
// 1903 the manifest's UTF-8 code page does not apply). Nothing to do elsewhere.
void use_utf8_paths();

// The file name of a program: "name.exe" on Windows, the name elsewhere.
std::string program_file_name(const std::string& name);

} // namespace orvi::platform
