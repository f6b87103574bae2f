#include "shared/platform/named_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include "shared/platform/posix/descriptor.hpp"
#include "shared/platform/posix/regular_file.hpp"

namespace orvi::platform {

namespace posix {

file_read read_regular_file(const boost::filesystem::path& path, std::string& text, boost::system::error_code& ec,
                            std::size_t limit, bool (*accept)(const struct stat&))
{
    ec.clear();
    text.clear();
    // A FIFO opens at once without a writer, a device without waiting for it:
    // both are refused below, before anything is read.
    descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT) {
            return file_read::missing;
        }
        // ELOOP for a link; ENXIO for a socket or a device without its driver.
        if (errno == ELOOP || errno == ENXIO) {
            return file_read::refused;
        }
        ec = {errno, boost::system::system_category()};
        return file_read::failed;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        ec = {errno, boost::system::system_category()};
        return file_read::failed;
    }
    if (!S_ISREG(status.st_mode) || (accept != nullptr && !accept(status))) {
        return file_read::refused;
    }
    if (status.st_size < 0 || static_cast<unsigned long long>(status.st_size) > limit) {
        ec = boost::system::errc::make_error_code(boost::system::errc::file_too_large);
        return file_read::failed;
    }
    switch (read_to_end(file.get(), text, limit)) {
    case read_end::read:
        return file_read::read;
    case read_end::too_large:
        ec = boost::system::errc::make_error_code(boost::system::errc::file_too_large);
        break;
    case read_end::failed:
        ec = {errno, boost::system::system_category()};
        break;
    }
    text.clear();
    return file_read::failed;
}

} // namespace posix

file_read read_named_file(const boost::filesystem::path& path, std::string& text, boost::system::error_code& ec,
                          std::size_t limit)
{
    return posix::read_regular_file(path, text, ec, limit, nullptr);
}

} // namespace orvi::platform
