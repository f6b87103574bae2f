#include "shared/platform/pinned_folder.hpp"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "shared/platform/posix/descriptor.hpp"

namespace orvi::platform {

struct pinned_folder::handle {
    explicit handle(int descriptor) : fd(descriptor) {}
    ~handle()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;

    int fd;
};

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool write_all(int fd, const std::string& text)
{
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

pinned_folder::pinned_folder(const boost::filesystem::path& trusted, const boost::filesystem::path& below)
    : path_(trusted / below)
{
    // The trusted folder is the system's: a link there is the administrator's.
    int fd = ::open(trusted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const auto& part : below) {
        if (fd < 0 || part == "." || part.empty()) {
            continue;
        }
        const int next = part == ".." ? -1 : ::openat(fd, part.c_str(), folder_flags);
        ::close(fd);
        fd = next;
    }
    folder_ = std::make_unique<handle>(fd);
}

pinned_folder::~pinned_folder() = default;
pinned_folder::pinned_folder(pinned_folder&&) noexcept = default;
pinned_folder& pinned_folder::operator=(pinned_folder&&) noexcept = default;

bool pinned_folder::is_open() const
{
    return folder_ && folder_->fd >= 0;
}

std::vector<boost::filesystem::path> pinned_folder::names() const
{
    std::vector<boost::filesystem::path> found;
    const int fd = is_open() ? ::openat(folder_->fd, ".", folder_flags) : -1;
    DIR* folder = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!folder) {
        if (fd >= 0) {
            ::close(fd);
        }
        return found;
    }
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            found.push_back(name);
        }
    }
    ::closedir(folder);
    return found;
}

entry_kind pinned_folder::kind(const boost::filesystem::path& name) const
{
    struct stat status {};
    if (!is_open() || ::fstatat(folder_->fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return is_open() && errno == ENOENT ? entry_kind::missing : entry_kind::other;
    }
    if (S_ISDIR(status.st_mode)) {
        return entry_kind::folder;
    }
    if (S_ISLNK(status.st_mode)) {
        return entry_kind::link;
    }
    return S_ISREG(status.st_mode) && status.st_nlink == 1 ? entry_kind::file : entry_kind::other;
}

text_read pinned_folder::read_text(const boost::filesystem::path& name, std::size_t limit, std::string& text) const
{
    if (!is_open()) {
        return text_read::unreadable;
    }
    // Without blocking on a FIFO and without taking a terminal.
    const descriptor file(::openat(folder_->fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        return errno == ENOENT ? text_read::missing : errno == ELOOP ? text_read::not_regular : text_read::unreadable;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return text_read::unreadable;
    }
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1) {
        return text_read::not_regular;
    }
    if (static_cast<unsigned long long>(status.st_size) > limit) {
        return text_read::too_large;
    }
    // The file may grow while it is read: never past the limit.
    std::string read;
    switch (read_to_end(file.get(), read, limit)) {
    case read_end::read:
        break;
    case read_end::too_large:
        return text_read::too_large;
    case read_end::failed:
        return text_read::unreadable;
    }
    text = std::move(read);
    return text_read::read;
}

bool pinned_folder::replace_text(const boost::filesystem::path& name, const std::string& text) const
{
    if (!is_open()) {
        return false;
    }
    // The rights of the file that is replaced, or the folder owner's alone.
    struct stat like {};
    mode_t mode = 0600;
    if (::fstatat(folder_->fd, name.c_str(), &like, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(like.st_mode) || like.st_nlink != 1) {
            return false;
        }
        mode = like.st_mode & 07777;
    } else if (errno != ENOENT || ::fstat(folder_->fd, &like) != 0) {
        return false;
    }

    const std::string temporary =
        boost::filesystem::unique_path(name.string() + ".%%%%%%%%%%%%%%%%.tmp").string();
    const int fd = ::openat(folder_->fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    bool done = write_all(fd, text) && ::fchown(fd, like.st_uid, like.st_gid) == 0 && ::fchmod(fd, mode) == 0 &&
                ::fsync(fd) == 0;
    done = ::close(fd) == 0 && done;
    // The new entry takes the place of whatever is there now; a link is replaced, not followed.
    done = done && ::renameat(folder_->fd, temporary.c_str(), folder_->fd, name.c_str()) == 0;
    if (!done) {
        ::unlinkat(folder_->fd, temporary.c_str(), 0);
    }
    return done;
}

bool pinned_folder::remove(const boost::filesystem::path& name) const
{
    return is_open() && (::unlinkat(folder_->fd, name.c_str(), 0) == 0 || errno == ENOENT);
}

} // namespace orvi::platform
