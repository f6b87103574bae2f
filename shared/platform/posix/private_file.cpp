/*
 * Creates a new file exclusively, never following a link or reusing an existing name, with
 * owner-only (0600) or world-readable (0644) rights. It writes and syncs the text and reports the
 * stage that failed; after any failure that follows creation, the partial file is unlinked.
 */
#include "shared/platform/private_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/platform/posix/descriptor.hpp"

namespace orvi::platform {

write_stage write_new_file(const boost::filesystem::path& path, const std::string& text, file_readers readers,
                           boost::system::error_code& ec)
{
    ec.clear();
    const mode_t mode = readers == file_readers::owner ? 0600 : 0644;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        ec.assign(errno, boost::system::system_category());
        return write_stage::create;
    }
    // The umask may have taken bits away that belong to the mode.
    if (::fchmod(fd, mode) != 0) {
        ec.assign(errno, boost::system::system_category());
        ::close(fd);
        ::unlink(path.c_str());
        return write_stage::create;
    }
    // A write or sync error is kept in ec, and the close below still runs, so the descriptor is
    // released before the unlink.
    if (!write_all(fd, text.data(), text.size()) || ::fsync(fd) != 0) {
        ec.assign(errno, boost::system::system_category());
    }
    if (::close(fd) != 0 && !ec) {
        ec.assign(errno, boost::system::system_category());
    }
    if (ec) {
        ::unlink(path.c_str());
        return write_stage::write;
    }
    return write_stage::none;
}

} // namespace orvi::platform
