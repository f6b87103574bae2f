/*
 * Replaces a file atomically by writing a private temporary file beside it and renaming that over
 * the target.
 */
#include "shared/platform/private_file.hpp"

#include <boost/filesystem/operations.hpp>

namespace orvi::platform {

write_stage replace_private_file(const boost::filesystem::path& path, const std::string& text,
                                 boost::system::error_code& ec)
{
    // The temporary stays in the target's folder, so the rename never crosses file systems; each
    // '%' becomes a random hex digit.
    const auto temporary =
        path.parent_path() / boost::filesystem::unique_path(path.filename().string() + ".%%%%-%%%%-%%%%.tmp", ec);
    if (ec) {
        return write_stage::create;
    }
    // write_private_file removes its own file on failure, so nothing is left to clean here.
    const auto stage = write_private_file(temporary, text, ec);
    if (stage != write_stage::none) {
        return stage;
    }
    boost::filesystem::rename(temporary, path, ec);
    if (ec) {
        boost::system::error_code ignored;
        boost::filesystem::remove(temporary, ignored);
        return write_stage::write;
    }
    return write_stage::none;
}

} // namespace orvi::platform
