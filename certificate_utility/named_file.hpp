#pragma once

#include <cstddef>
#include <string>

#include <boost/filesystem/path.hpp>

namespace certificate_utility {

// Reads a file that a setting names, which any local program may have set,
// as velmod reads it (orvi::platform::read_administered_file): every folder
// from the root down held and none a link or junction, without blocking,
// only a regular file of at most limit bytes, on Windows only on a local
// drive, and only where administrators alone can change the file and every
// folder above it. On failure why says what the file is instead: "does not
// exist", "is not a file that only administrators can change (<why>)", "is
// larger than N KiB" or "cannot be read: <why>".
bool read_named_file(const boost::filesystem::path& path, std::size_t limit, std::string& text, std::string& why);

} // namespace certificate_utility
