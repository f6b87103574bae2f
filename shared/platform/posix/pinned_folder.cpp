/*
 * Opens a folder once, one component at a time below a trusted root and never through a link, then
 * lists, inspects, reads, replaces and removes entries relative to that descriptor, so later calls
 * act on the folder that was opened even if its path changes. read_text can record a file's owner,
 * group and mode in file_rights, and replace_text writes a temporary file with those rights and
 * renames it over the name. Errors come back as text built from errno by failed.
 */
#include "shared/platform/pinned_folder.hpp"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "shared/platform/posix/descriptor.hpp"
#include "shared/platform/posix/regular_file.hpp"

namespace orvi::platform {

struct pinned_folder::handle : descriptor {
    using descriptor::descriptor;
};

struct file_rights::data {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
};

file_rights::file_rights() = default;
file_rights::~file_rights() = default;
file_rights::file_rights(file_rights&&) noexcept = default;
file_rights& file_rights::operator=(file_rights&&) noexcept = default;

namespace {

// What went wrong in step (none: the call itself), with errno's text.
bool failed(std::string& error, const char* step)
{
    error = step ? std::string(step) + ": " + std::strerror(errno) : std::strerror(errno);
    return false;
}

// Each step must be a real directory reached without following a link, and O_CLOEXEC keeps the
// descriptor out of child processes.
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

} // namespace

pinned_folder::pinned_folder(const boost::filesystem::path& trusted, const boost::filesystem::path& below)
    : path_(trusted / below)
{
    // The trusted folder is the system's: a link there is the administrator's.
    int fd = ::open(trusted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Each part is opened relative to the previous descriptor, which is then closed. Parts that
    // are "." or empty are skipped, and ".." sets fd to -1. Once fd is negative every later part
    // is skipped, so a failure at any step leaves the folder closed; for example, below = "a/../b"
    // ends with fd -1.
    for (const auto& part : below) {
        if (fd < 0 || part == "." || part.empty()) {
            continue;
        }
        const int next = part == ".." ? -1 : ::openat(fd, part.c_str(), folder_flags);
        ::close(fd);
        fd = next;
    }
    // A handle holding -1 is what is_open reports as closed.
    folder_ = std::make_unique<handle>(fd);
}

pinned_folder::~pinned_folder() = default;
pinned_folder::pinned_folder(pinned_folder&&) noexcept = default;
pinned_folder& pinned_folder::operator=(pinned_folder&&) noexcept = default;

bool pinned_folder::is_open() const
{
    return folder_ && folder_->get() >= 0;
}

std::vector<boost::filesystem::path> pinned_folder::names() const
{
    std::vector<boost::filesystem::path> found;
    // The folder is reopened through "." so that fdopendir and closedir use up a fresh descriptor
    // and leave folder_ open. If that fails, the list comes back empty.
    const int fd = is_open() ? ::openat(folder_->get(), ".", folder_flags) : -1;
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
    if (!is_open() || ::fstatat(folder_->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        // errno is read only when the folder is open, since otherwise fstatat was never called.
        // Any error other than ENOENT counts as other.
        return is_open() && errno == ENOENT ? entry_kind::missing : entry_kind::other;
    }
    if (S_ISDIR(status.st_mode)) {
        return entry_kind::folder;
    }
    if (S_ISLNK(status.st_mode)) {
        return entry_kind::link;
    }
    // A regular file with more than one hard link is reported as other, not as file.
    return S_ISREG(status.st_mode) && status.st_nlink == 1 ? entry_kind::file : entry_kind::other;
}

text_read pinned_folder::read_text(const boost::filesystem::path& name, std::size_t limit, std::string& text,
                                   file_rights* rights) const
{
    if (!is_open()) {
        return text_read::unreadable;
    }
    // Only a regular file with one name is opened for reading, never a FIFO,
    // a device or a terminal; the file may grow while it is read: never past
    // the limit.
    std::string read;
    boost::system::error_code error;
    struct stat status {};
    switch (posix::read_regular_at(folder_->get(), name.native(), read, error, limit, nullptr, &status)) {
    case file_read::read:
        break;
    case file_read::missing:
        return text_read::missing;
    case file_read::refused:
        return text_read::not_regular;
    case file_read::failed:
        // file_too_large from the reader marks a file past the limit; any other failure is
        // unreadable.
        return error == boost::system::errc::file_too_large ? text_read::too_large : text_read::unreadable;
    }
    if (rights) {
        struct stat folder {};
        if (::fstat(folder_->get(), &folder) != 0) {
            return text_read::unreadable;
        }
        rights->data_ =
            std::make_unique<file_rights::data>(file_rights::data{status.st_uid, status.st_gid, status.st_mode});
        // folder_owner_ tells whether the file belongs to the same user as the folder that holds
        // it.
        rights->folder_owner_ = status.st_uid == folder.st_uid;
    }
    // text is changed only when the read succeeded.
    text = std::move(read);
    return text_read::read;
}

bool pinned_folder::replace_text(const boost::filesystem::path& name, const std::string& text,
                                 const file_rights& rights, std::string& error) const
{
    if (!is_open()) {
        error = "folder not open";
        return false;
    }
    // The rights of the file that was read, never those of whatever is at
    // its name now; a new file is the folder owner's alone.
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0600;
    if (rights.known()) {
        owner = rights.data_->owner;
        group = rights.data_->group;
        // Only the permission bits are kept; the setuid, setgid and sticky bits of the file that
        // was read are dropped.
        mode = rights.data_->mode & 0777;
    } else {
        struct stat folder {};
        if (::fstat(folder_->get(), &folder) != 0) {
            return failed(error, "reading the folder");
        }
        owner = folder.st_uid;
        group = folder.st_gid;
    }

    // unique_path replaces the sixteen % signs with random hex digits, giving a name next to the
    // target. O_EXCL below fails rather than reuse a name that already exists.
    const std::string temporary =
        boost::filesystem::unique_path(name.string() + ".%%%%%%%%%%%%%%%%.tmp").string();
    const int fd =
        ::openat(folder_->get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return failed(error, "creating a temporary file");
    }
    // Owner first: a change of owner may drop the mode's setuid and setgid bits.
    bool done = (write_all(fd, text.data(), text.size()) || failed(error, "writing")) &&
                (::fchown(fd, owner, group) == 0 || failed(error, "giving the owner")) &&
                (::fchmod(fd, mode) == 0 || failed(error, "giving the mode")) &&
                (::fsync(fd) == 0 || failed(error, "writing"));
    // A close failure counts only if every earlier step succeeded, so the text of the first error
    // is kept.
    if (::close(fd) != 0 && done) {
        done = failed(error, "writing");
    }
    // The new entry takes the place of whatever is there now; a link is replaced, not followed.
    done = done && (::renameat(folder_->get(), temporary.c_str(), folder_->get(), name.c_str()) == 0 ||
                    failed(error, "renaming"));
    // On any failure the temporary file is unlinked; the target name changes only if the rename
    // succeeded.
    if (!done) {
        ::unlinkat(folder_->get(), temporary.c_str(), 0);
    }
    return done;
}

// The stored size is the text's own size; nothing is added on this platform.
std::size_t pinned_folder::stored_size(const std::string& text)
{
    return text.size();
}

bool pinned_folder::remove(const boost::filesystem::path& name, std::string& error) const
{
    if (!is_open()) {
        error = "folder not open";
        return false;
    }
    // A name that is already gone counts as removed. errno is read only after unlinkat has failed.
    return ::unlinkat(folder_->get(), name.c_str(), 0) == 0 || errno == ENOENT || failed(error, nullptr);
}

} // namespace orvi::platform
