#include "shared/platform/data_folder.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/platform/posix/descriptor.hpp"

namespace orvi::platform {

namespace {

constexpr mode_t folder_mode = 0755;

boost::system::error_code last_error()
{
    return {errno, boost::system::system_category()};
}

int open_folder(const boost::filesystem::path& path)
{
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The service's own account, or root.
bool trusted_owner(uid_t owner)
{
    return owner == ::geteuid() || owner == 0;
}

} // namespace

folder_change secure_folder(const boost::filesystem::path& path, boost::system::error_code& ec)
{
    ec.clear();
    bool created = false;
    // Made for the owner alone, whatever the umask, and opened for reading
    // the rights before anyone else may change them.
    if (::mkdir(path.c_str(), 0700) == 0) {
        created = true;
    } else if (errno != EEXIST) {
        ec = last_error();
        return folder_change::none;
    }
    descriptor folder(open_folder(path));
    if (folder.get() < 0) {
        // ELOOP for a link, ENOTDIR for anything else that is not a folder.
        ec = last_error();
        return folder_change::none;
    }
    struct stat status {};
    if (::fstat(folder.get(), &status) != 0) {
        ec = last_error();
        return folder_change::none;
    }
    const uid_t self = ::geteuid();
    if (created) {
        if (::fchmod(folder.get(), folder_mode) != 0) {
            ec = last_error();
        }
        return folder_change::created;
    }
    const bool foreign = !trusted_owner(status.st_uid);
    const bool open_to_others = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!foreign && !open_to_others) {
        return folder_change::none;
    }
    if (foreign && ::fchown(folder.get(), self, static_cast<gid_t>(-1)) != 0) {
        ec = last_error();
        return folder_change::none;
    }
    if (::fchmod(folder.get(), (status.st_mode & folder_mode) | S_IRWXU) != 0) {
        ec = last_error();
        return folder_change::none;
    }
    return folder_change::tightened;
}

file_read read_service_file(const boost::filesystem::path& path, std::string& text, boost::system::error_code& ec,
                            std::size_t limit)
{
    ec.clear();
    text.clear();
    descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT) {
            return file_read::missing;
        }
        if (errno == ELOOP || errno == ENXIO) {
            return file_read::refused;
        }
        ec = last_error();
        return file_read::failed;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        ec = last_error();
        return file_read::failed;
    }
    if (!S_ISREG(status.st_mode) || !trusted_owner(status.st_uid) || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return file_read::refused;
    }
    switch (read_to_end(file.get(), text, limit)) {
    case read_end::read:
        break;
    case read_end::too_large:
        ec = boost::system::errc::make_error_code(boost::system::errc::file_too_large);
        text.clear();
        return file_read::failed;
    case read_end::failed:
        ec = last_error();
        text.clear();
        return file_read::failed;
    }
    return file_read::read;
}

} // namespace orvi::platform
