#pragma once

#include <cstddef>
#include <string>

#include <sys/stat.h>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "shared/platform/named_file.hpp"

namespace orvi::platform::posix {

// read_named_file's checks of the file itself, refusing as well a regular
// file for which accept, when given, says false. Only the last name must not
// be a link: the folders above are the caller's to trust.
file_read read_regular_file(const boost::filesystem::path& path, std::string& text, boost::system::error_code& ec,
                            std::size_t limit, bool (*accept)(const struct stat&));

} // namespace orvi::platform::posix
