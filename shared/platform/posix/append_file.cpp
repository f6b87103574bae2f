#include "shared/platform/append_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/platform/posix/descriptor.hpp"

namespace orvi::platform {

append_file::~append_file()
{
    close();
}

void append_file::open(const boost::filesystem::path& path, boost::system::error_code& ec)
{
    close();
    ec.clear();
    // A file left from before keeps its old mode through O_TRUNC: it goes first.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        ec.assign(errno, boost::system::system_category());
        return;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
        ec.assign(errno, boost::system::system_category());
        return;
    }
    // The umask can only take bits away; one that took the owner's is undone.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        ec.assign(errno, boost::system::system_category());
        ::close(fd);
        ::unlink(path.c_str());
        return;
    }
    handle_ = fd;
}

std::size_t append_file::append(const char* data, std::size_t size, boost::system::error_code& ec)
{
    ec.clear();
    if (!is_open()) {
        ec = boost::system::errc::make_error_code(boost::system::errc::bad_file_descriptor);
        return 0;
    }
    const auto written = write_counted(static_cast<int>(handle_), data, size);
    if (written != size) {
        ec.assign(errno, boost::system::system_category());
    }
    return written;
}

bool write_descriptor(int descriptor, const char* data, std::size_t size)
{
    return write_all(descriptor, data, size);
}

void append_file::close()
{
    if (is_open()) {
        ::close(static_cast<int>(handle_));
        handle_ = closed;
    }
}

} // namespace orvi::platform
