/*
 * Reads a file named by a setting through the platform's administered-file reader and turns each
 * kind of failure into a short phrase that fits after the file's name, so the caller can print one
 * message. The caller's buffer receives the contents only when the result is true.
 */
#include "certificate_utility/named_file.hpp"

#include <boost/system/error_code.hpp>

#include "shared/platform/administered_file.hpp"

namespace certificate_utility {

bool read_named_file(const boost::filesystem::path& path, std::size_t limit, std::string& text, std::string& why)
{
    using orvi::platform::file_read;
    boost::system::error_code ec;
    std::string fault;
    // Only file_read::read succeeds. Every other outcome sets why and falls through to return
    // false.
    switch (orvi::platform::read_administered_file(path, text, ec, limit, fault)) {
    case file_read::read: return true;
    case file_read::missing: why = "does not exist"; break;
    case file_read::refused: why = "is not a file that only administrators can change (" + fault + ")"; break;
    case file_read::failed:
        // The KiB figure is limit divided by 1024 and rounded down. A limit of 65536 gives "is
        // larger than 64 KiB", and a limit of 1500 gives "is larger than 1 KiB".
        why = ec == boost::system::errc::file_too_large ? "is larger than " + std::to_string(limit / 1024) + " KiB"
                                                        : "cannot be read: " + ec.message();
        break;
    }
    return false;
}

} // namespace certificate_utility
