#include "shared/platform/named_file.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "shared/platform/posix/descriptor.hpp"
#include "shared/platform/posix/regular_file.hpp"

namespace orvi::platform {

namespace {

class named_file_category : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "named file"; }
    std::string message(int) const override
    {
        return "/proc/self/fd is not there (is /proc mounted?): a named file is opened for reading only through it";
    }
};

bool is_folder_name(const std::string& name)
{
    return name.empty() || name == "." || name == "..";
}

} // namespace

namespace posix {

file_read unopened(int error, boost::system::error_code& ec)
{
    switch (error) {
    case ENOENT:
        return file_read::missing;
    case ELOOP:  // a link
    case EISDIR: // a path that names a folder
        return file_read::refused;
    default:
        ec = {error, boost::system::system_category()};
        return file_read::failed;
    }
}

int open_parent(const std::string& text, std::string& name, int& error, folder_judge judge, std::string* fault)
{
    std::vector<std::string> names;
    for (std::size_t begin = 0; begin <= text.size();) {
        auto end = text.find('/', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        names.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    const bool folder_only = is_folder_name(names.back());
    const std::size_t folders = names.size() - (folder_only ? 0 : 1);
    std::string reached = !text.empty() && text.front() == '/' ? "/" : ".";
    int folder = ::open(reached.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    error = folder < 0 ? errno : 0;
    // The folder just opened, judged before anything is opened through it.
    const auto judged = [&](const struct stat& status) {
        auto found = judge != nullptr ? judge(reached, status) : std::nullopt;
        if (found && fault != nullptr) {
            *fault = std::move(*found);
        }
        return found ? EACCES : 0;
    };
    struct stat root {};
    if (error == 0 && judge != nullptr) {
        error = ::fstat(folder, &root) != 0 ? errno : judged(root);
    }
    for (std::size_t at = 0; error == 0 && at < folders; ++at) {
        if (names[at].empty() || names[at] == ".") {
            continue;
        }
        reached += (reached.back() == '/' ? "" : "/") + names[at];
        // The entry itself: a link is opened as a link, and refused.
        const int next = ::openat(folder, names[at].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat status {};
        error = next < 0                      ? errno
                : ::fstat(next, &status) != 0 ? errno
                : S_ISLNK(status.st_mode)     ? ELOOP
                : !S_ISDIR(status.st_mode)    ? ENOTDIR
                                              : judged(status);
        ::close(folder);
        folder = next;
    }
    if (error == 0 && folder_only) {
        error = EISDIR;
    }
    if (error != 0) {
        if (folder >= 0) {
            ::close(folder);
        }
        return -1;
    }
    name = names.back();
    return folder;
}

boost::system::error_code proc_not_mounted()
{
    static const named_file_category category;
    return {1, category};
}

file_read read_regular_at(int folder, const std::string& name, std::string& text, boost::system::error_code& ec,
                          std::size_t limit, bool (*accept)(const struct stat&), struct stat* found)
{
    ec.clear();
    text.clear();
    // The entry as a path alone: neither a link's target nor a device's or a
    // FIFO's open routine is reached.
    const int entry_fd = ::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    const int entry_error = errno;
    const descriptor entry(entry_fd);
    if (entry.get() < 0) {
        return posix::unopened(entry_error, ec);
    }
    struct stat named {};
    if (::fstat(entry.get(), &named) != 0) {
        ec = {errno, boost::system::system_category()};
        return file_read::failed;
    }
    if (!S_ISREG(named.st_mode)) {
        return file_read::refused;
    }
    // The same inode, now for reading: /proc/self/fd/<n> is the file held
    // open, not a name that could have been changed meanwhile.
    const std::string held = "/proc/self/fd/" + std::to_string(entry.get());
    const int file_fd = ::open(held.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const int file_error = errno;
    const descriptor file(file_fd);
    if (file.get() < 0) {
        ec = file_error == ENOENT ? proc_not_mounted()
                                  : boost::system::error_code(file_error, boost::system::system_category());
        return file_read::failed;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        ec = {errno, boost::system::system_category()};
        return file_read::failed;
    }
    // A file with another name elsewhere is no one's own file: what is done
    // to it by one name happens to the other.
    if (status.st_dev != named.st_dev || status.st_ino != named.st_ino || !S_ISREG(status.st_mode) ||
        status.st_nlink != 1 || (accept != nullptr && !accept(status))) {
        return file_read::refused;
    }
    if (status.st_size < 0 || static_cast<unsigned long long>(status.st_size) > limit) {
        ec = boost::system::errc::make_error_code(boost::system::errc::file_too_large);
        return file_read::failed;
    }
    switch (read_to_end(file.get(), text, limit)) {
    case read_end::read:
        if (found != nullptr) {
            *found = status;
        }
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

file_read read_regular_file(const boost::filesystem::path& path, std::string& text, boost::system::error_code& ec,
                            std::size_t limit, bool (*accept)(const struct stat&))
{
    return read_regular_at(AT_FDCWD, path.native(), text, ec, limit, accept);
}

} // namespace posix

file_read read_named_file(const boost::filesystem::path& path, std::string& text, boost::system::error_code& ec,
                          std::size_t limit)
{
    std::string name;
    int error = 0;
    const int fd = posix::open_parent(path.native(), name, error);
    const descriptor folder(fd);
    if (folder.get() < 0) {
        ec.clear();
        text.clear();
        return posix::unopened(error, ec);
    }
    return posix::read_regular_at(folder.get(), name, text, ec, limit, nullptr);
}

} // namespace orvi::platform
