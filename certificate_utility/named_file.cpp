#include "certificate_utility/named_file.hpp"

#include "shared/platform/pinned_folder.hpp"

namespace certificate_utility {

bool read_named_file(const boost::filesystem::path& path, std::size_t limit, std::string& text, std::string& why)
{
    using orvi::platform::text_read;
    const boost::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    switch (orvi::platform::pinned_folder(folder, boost::filesystem::path()).read_text(path.filename(), limit, text)) {
    case text_read::read: return true;
    case text_read::missing: why = "does not exist"; break;
    case text_read::not_regular: why = "is not a regular file"; break;
    case text_read::too_large: why = "is larger than " + std::to_string(limit / 1024) + " KiB"; break;
    case text_read::unreadable: why = "cannot be read"; break;
    }
    return false;
}

} // namespace certificate_utility
