#include "shared/platform/append_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/platform/own_folder.hpp"
#include "shared/platform/posix/descriptor.hpp"

namespace orvi::platform {

append_file::~append_file()
{
    close();
}

void append_file::open(const own_folder& folder, const std::string& name, boost::system::error_code& ec)
{
    close();
    ec.clear();
    const int at = static_cast<int>(folder.native());
    if (at < 0) {
        ec = boost::system::errc::make_error_code(boost::system::errc::bad_file_descriptor);
        return;
    }
    // A file left from before keeps its old mode through O_TRUNC: it goes
    // first (a folder of that name stays, and the open fails).
    if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) {
        ec.assign(errno, boost::system::system_category());
        return;
    }
    const int fd = ::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                            S_IRUSR | S_IWUSR);
    if (fd < 0) {
        ec.assign(errno, boost::system::system_category());
        return;
    }
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        ec.assign(errno, boost::system::system_category());
        ::close(fd);
        ::unlinkat(at, name.c_str(), 0);
        return;
    }
    handle_ = fd;
}

bool append_file::truncate(std::uint64_t size, boost::system::error_code& ec)
{
    ec.clear();
    if (!is_open()) {
        ec = boost::system::errc::make_error_code(boost::system::errc::bad_file_descriptor);
        return false;
    }
    if (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) != 0) {
        ec.assign(errno, boost::system::system_category());
        return false;
    }
    return true;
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
