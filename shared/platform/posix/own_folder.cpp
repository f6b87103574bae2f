#include "shared/platform/own_folder.hpp"

#include <cerrno>
#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/platform/posix/descriptor.hpp"
#include "shared/platform/posix/own_judge.hpp"
#include "shared/platform/posix/regular_file.hpp"

namespace orvi::platform {

struct own_folder::handle : descriptor {
    using descriptor::descriptor;
};

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

boost::system::error_code last_error()
{
    return {errno, boost::system::system_category()};
}

bool own_status(const struct stat& status)
{
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && posix::own_file_rights(status);
}

own_entry entry_of(const std::string& name, const struct stat& status)
{
    own_entry entry;
    entry.name = name;
    if (S_ISDIR(status.st_mode)) {
        entry.kind = entry_kind::folder;
    } else if (S_ISLNK(status.st_mode)) {
        entry.kind = entry_kind::link;
    } else {
        entry.kind = S_ISREG(status.st_mode) && status.st_nlink == 1 ? entry_kind::file : entry_kind::other;
    }
    entry.own = own_status(status);
    entry.size = status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    entry.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
    return entry;
}

} // namespace

own_folder::own_folder() = default;
own_folder::~own_folder() = default;
own_folder::own_folder(own_folder&&) noexcept = default;
own_folder& own_folder::operator=(own_folder&&) noexcept = default;

own_folder own_folder::take(const boost::filesystem::path& path, boost::system::error_code& ec)
{
    ec.clear();
    own_folder taken;
    taken.path_ = path;
    // secure_folder made every folder of the chain root's or the service's alone.
    const int fd = ::open(path.c_str(), folder_flags);
    if (fd < 0) {
        ec = last_error();
        return taken;
    }
    taken.folder_ = std::make_unique<handle>(fd);
    return taken;
}

bool own_folder::is_open() const
{
    return folder_ && folder_->get() >= 0;
}

bool own_folder::in_place() const
{
    struct stat held {};
    struct stat named {};
    return is_open() && ::fstat(folder_->get(), &held) == 0 && held.st_nlink > 0 &&
           ::lstat(path_.c_str(), &named) == 0 && S_ISDIR(named.st_mode) && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

std::vector<own_entry> own_folder::entries() const
{
    std::vector<own_entry> found;
    const int fd = is_open() ? ::openat(folder_->get(), ".", folder_flags) : -1;
    DIR* folder = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (folder == nullptr) {
        if (fd >= 0) {
            ::close(fd);
        }
        return found;
    }
    while (const dirent* listed = ::readdir(folder)) {
        const std::string name = listed->d_name;
        struct stat status {};
        if (name != "." && name != ".." && ::fstatat(folder_->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
            found.push_back(entry_of(name, status));
        }
    }
    ::closedir(folder);
    return found;
}

own_entry own_folder::entry(const std::string& name) const
{
    struct stat status {};
    if (!is_open() || ::fstatat(folder_->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        own_entry missing;
        missing.name = name;
        missing.kind = is_open() && errno == ENOENT ? entry_kind::missing : entry_kind::other;
        return missing;
    }
    return entry_of(name, status);
}

file_read own_folder::read(const std::string& name, std::string& text, boost::system::error_code& ec,
                           std::size_t limit) const
{
    if (!is_open()) {
        ec = boost::system::errc::make_error_code(boost::system::errc::bad_file_descriptor);
        return file_read::failed;
    }
    return posix::read_regular_at(folder_->get(), name, text, ec, limit, &posix::own_file_rights);
}

write_stage own_folder::replace(const std::string& name, const std::string& text, boost::system::error_code& ec) const
{
    ec.clear();
    if (!is_open()) {
        ec = boost::system::errc::make_error_code(boost::system::errc::bad_file_descriptor);
        return write_stage::create;
    }
    const auto temporary = temporary_name(name);
    const int fd =
        ::openat(folder_->get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        ec = last_error();
        return write_stage::create;
    }
    // The umask may have taken bits away that belong to the mode.
    if (::fchmod(fd, 0600) != 0) {
        ec = last_error();
        ::close(fd);
        ::unlinkat(folder_->get(), temporary.c_str(), 0);
        return write_stage::create;
    }
    if (!write_all(fd, text.data(), text.size()) || ::fsync(fd) != 0) {
        ec = last_error();
    }
    if (::close(fd) != 0 && !ec) {
        ec = last_error();
    }
    if (!ec && ::renameat(folder_->get(), temporary.c_str(), folder_->get(), name.c_str()) != 0) {
        ec = last_error();
    }
    if (ec) {
        // Gone from the disk too: a power cut must not bring back a change answered as not made.
        ::unlinkat(folder_->get(), temporary.c_str(), 0);
        ::fsync(folder_->get());
        return write_stage::write;
    }
    // The new name is on the disk only once the folder is.
    if (::fsync(folder_->get()) != 0) {
        ec = last_error();
        return write_stage::write;
    }
    return write_stage::none;
}

bool own_folder::rename(const std::string& from, const std::string& to, boost::system::error_code& ec) const
{
    ec.clear();
    if (!is_open()) {
        ec = boost::system::errc::make_error_code(boost::system::errc::bad_file_descriptor);
        return false;
    }
    // Never over an entry that is there: a name taken is an error.
    if (::renameat2(folder_->get(), from.c_str(), folder_->get(), to.c_str(), RENAME_NOREPLACE) != 0 ||
        ::fsync(folder_->get()) != 0) {
        ec = last_error();
        return false;
    }
    return true;
}

bool own_folder::rename_over(const std::string& from, const std::string& to, boost::system::error_code& ec) const
{
    ec.clear();
    if (!is_open()) {
        ec = boost::system::errc::make_error_code(boost::system::errc::bad_file_descriptor);
        return false;
    }
    if (::renameat(folder_->get(), from.c_str(), folder_->get(), to.c_str()) != 0 || ::fsync(folder_->get()) != 0) {
        ec = last_error();
        return false;
    }
    return true;
}

bool own_folder::remove(const std::string& name, boost::system::error_code& ec) const
{
    ec.clear();
    if (!is_open()) {
        ec = boost::system::errc::make_error_code(boost::system::errc::bad_file_descriptor);
        return false;
    }
    // Without AT_REMOVEDIR: a folder is never removed.
    if (::unlinkat(folder_->get(), name.c_str(), 0) != 0 || ::fsync(folder_->get()) != 0) {
        ec = last_error();
        return false;
    }
    return true;
}

void own_folder::make_private(const std::string& name) const
{
    struct stat status {};
    if (!is_open() || ::fstatat(folder_->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode) || status.st_nlink != 1) {
        return;
    }
    // Only velmod writes in the folder: the entry looked at is the one changed.
    ::fchmodat(folder_->get(), name.c_str(), S_IRUSR | S_IWUSR, 0);
}

std::intptr_t own_folder::native() const
{
    return is_open() ? folder_->get() : -1;
}

} // namespace orvi::platform
