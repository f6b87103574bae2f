#include "shared/platform/named_file.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "shared/platform/posix/descriptor.hpp"
#include "shared/platform/posix/regular_file.hpp"

namespace orvi::platform {

namespace {

// A FIFO opens at once without a writer, a device without waiting for it:
// both are refused once open, before anything is read.
constexpr int file_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Opens the file at path without following a link anywhere on the way: each
// folder from / (from the working folder for a relative path) is opened by
// its name in the one before, and must be a folder itself, never a link to
// one; ".." is the parent of the folder reached so far. -1 with errno set
// when it cannot be opened: ELOOP for a link on the way or at the end.
int open_without_links(const boost::filesystem::path& path)
{
    const std::string& text = path.native();
    std::vector<std::string> names;
    for (std::size_t begin = 0; begin <= text.size();) {
        auto end = text.find('/', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        const auto name = text.substr(begin, end - begin);
        if (!name.empty() && name != ".") {
            names.push_back(name);
        }
        begin = end + 1;
    }
    if (names.empty()) {
        names.emplace_back(".");
    }
    int folder = ::open(!text.empty() && text.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t at = 0; folder >= 0 && at + 1 < names.size(); ++at) {
        // The entry itself: a link is opened as a link, and refused.
        const descriptor held(folder);
        folder = ::openat(held.get(), names[at].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0) {
            break;
        }
        struct stat status {};
        const int error = ::fstat(folder, &status) != 0 ? errno
                          : S_ISLNK(status.st_mode)     ? ELOOP
                          : !S_ISDIR(status.st_mode)    ? ENOTDIR
                                                        : 0;
        if (error != 0) {
            ::close(folder);
            folder = -1;
            errno = error;
        }
    }
    if (folder < 0) {
        return -1;
    }
    const descriptor held(folder);
    return ::openat(held.get(), names.back().c_str(), file_flags);
}

// Reads the file open at fd (-1: errno says why it could not be opened).
file_read read_open_file(int fd, std::string& text, boost::system::error_code& ec, std::size_t limit,
                         bool (*accept)(const struct stat&))
{
    ec.clear();
    text.clear();
    descriptor file(fd);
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

} // namespace

namespace posix {

file_read read_regular_file(const boost::filesystem::path& path, std::string& text, boost::system::error_code& ec,
                            std::size_t limit, bool (*accept)(const struct stat&))
{
    return read_open_file(::open(path.c_str(), file_flags), text, ec, limit, accept);
}

} // namespace posix

file_read read_named_file(const boost::filesystem::path& path, std::string& text, boost::system::error_code& ec,
                          std::size_t limit)
{
    return read_open_file(open_without_links(path), text, ec, limit, nullptr);
}

} // namespace orvi::platform
