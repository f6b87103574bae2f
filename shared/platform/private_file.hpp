#pragma once

#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

namespace orvi::platform {

// Where writing a private file failed.
enum class write_stage { none, create, write };

// Who may read a new file: its owner (and the system's administrators) only,
// or everyone; only its owner writes it either way.
enum class file_readers { owner, everyone };

// Creates the file at path, which must not exist yet (a link there is not
// followed), with the rights of readers from the start whatever the umask,
// writes text and flushes it to the disk. On a failure ec is set, the file is
// removed and the failing stage is returned.
write_stage write_new_file(const boost::filesystem::path& path, const std::string& text, file_readers readers,
                           boost::system::error_code& ec);

// write_new_file for the owner alone.
inline write_stage write_private_file(const boost::filesystem::path& path, const std::string& text,
                                      boost::system::error_code& ec)
{
    return write_new_file(path, text, file_readers::owner, ec);
}

// Writes text to a new private file beside path (its name with a random part
// and ".tmp" added) and renames that over path, so that path holds the old
// text or the new, never a part. On a failure ec is set and the new file is
// gone; a failed rename counts as the write stage.
write_stage replace_private_file(const boost::filesystem::path& path, const std::string& text,
                                 boost::system::error_code& ec);

} // namespace orvi::platform
