#pragma once

#include <cstddef>
#include <string>

#include <boost/filesystem/path.hpp>

namespace certificate_utility {

// Reads the file that a setting names as velmod reads it
// (orvi::platform::read_named_file): every folder from the root down held
// and none a link or junction, without blocking, only a regular file of at
// most limit bytes, and on Windows only on a local drive. On failure why
// says what the file is instead: "does not exist", "is not a regular file",
// "is larger than N KiB" or "cannot be read: <why>".
bool read_named_file(const boost::filesystem::path& path, std::size_t limit, std::string& text, std::string& why);

} // namespace certificate_utility
