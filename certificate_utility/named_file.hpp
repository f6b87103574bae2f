#pragma once

#include <cstddef>
#include <string>

#include <boost/filesystem/path.hpp>

namespace certificate_utility {

// Reads the file that a setting names, as the utility reads every file it
// did not make: through its folder, without following a link and without
// blocking, and only a regular file with one name of at most limit bytes.
// On failure why says what the file is instead: "does not exist", "is not a
// regular file", "is larger than N KiB" or "cannot be read".
bool read_named_file(const boost::filesystem::path& path, std::size_t limit, std::string& text, std::string& why);

} // namespace certificate_utility
