#pragma once

#include <sys/stat.h>
#include <unistd.h>

namespace orvi::platform::posix {

// The service's own account, or root.
inline bool trusted_owner(uid_t owner)
{
    return owner == ::geteuid() || owner == 0;
}

// The judge of the service's own files: a trusted owner, and no one else may
// change it.
inline bool own_file_rights(const struct stat& status)
{
    return trusted_owner(status.st_uid) && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace orvi::platform::posix
