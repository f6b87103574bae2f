/*
 * Reads a file through read_judged_file and returns its result. The folder judge and the file
 * judge are both administered_fault, bound to the folder or file kind of administered object. The
 * fault text comes back in fault.
 */
#include "shared/platform/administered_file.hpp"

#include "shared/platform/windows/regular_file.hpp"
#include "shared/platform/windows/security.hpp"

namespace orvi::platform {

file_read read_administered_file(const boost::filesystem::path& path, std::string& text,
                                 boost::system::error_code& ec, std::size_t limit, std::string& fault)
{
    // Builds a judge bound to one object kind, so the same check serves both the folder and the
    // file.
    const auto judge = [](rights::administered_object object) {
        return [object](HANDLE handle, boost::system::error_code& error) {
            return windows::administered_fault(handle, object, error);
        };
    };
    return windows::read_judged_file(path, text, ec, limit, judge(rights::administered_object::folder),
                                     judge(rights::administered_object::file), fault);
}

} // namespace orvi::platform
