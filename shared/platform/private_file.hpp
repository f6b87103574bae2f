#pragma once

#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

namespace orvi::platform {

// Where writing a private file failed.
enum class write_stage { none, create, write };

// Creates the file at path, which must not exist yet, readable and writable by
// its owner (and the system's administrators) only from the start, writes text
// and flushes it to the disk. On a failure ec is set, the file is removed and
// the failing stage is returned.
write_stage write_private_file(const boost::filesystem::path& path, const std::string& text,
                               boost::system::error_code& ec);

} // namespace orvi::platform
