#include "shared/platform/administered_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "shared/platform/posix/descriptor.hpp"
#include "shared/platform/posix/own_judge.hpp"
#include "shared/platform/posix/regular_file.hpp"
#include "shared/platform/posix/rights_faults.hpp"

namespace orvi::platform {

namespace {

// Why the entry name of folder was not read, for the log; looked at again
// only to say so.
std::string refusal_of(int folder, const std::string& name)
{
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return "it is no longer there";
    }
    if (S_ISLNK(status.st_mode)) {
        return "it is a link";
    }
    if (!S_ISREG(status.st_mode)) {
        return "it is not a regular file: a FIFO, a device or a folder";
    }
    return posix::service_file_fault(status).value_or("it changed while it was read");
}

} // namespace

file_read read_administered_file(const boost::filesystem::path& path, std::string& text,
                                 boost::system::error_code& ec, std::size_t limit, std::string& fault)
{
    ec.clear();
    text.clear();
    fault.clear();
    const auto& full = path.native();
    if (full.empty() || full.front() != '/') {
        fault = "not a full path";
        return file_read::refused;
    }
    std::string name;
    int error = 0;
    const descriptor folder(posix::open_parent(full, name, error, posix::chain_folder_fault, &fault));
    if (folder.get() < 0) {
        if (!fault.empty()) {
            return file_read::refused;
        }
        const auto found = posix::unopened(error, ec);
        fault = found == file_read::missing   ? "a folder on the way is not there"
                : found == file_read::refused ? "a folder on the way is a link, or it names a folder"
                                              : "a folder on the way cannot be opened: " + ec.message();
        return found;
    }
    const auto read = posix::read_regular_at(folder.get(), name, text, ec, limit, &posix::own_file_rights);
    switch (read) {
    case file_read::read:
        break;
    case file_read::missing:
        fault = "it does not exist";
        break;
    case file_read::refused:
        fault = refusal_of(folder.get(), name);
        break;
    case file_read::failed:
        fault = "it cannot be read: " + ec.message();
        break;
    }
    return read;
}

} // namespace orvi::platform
