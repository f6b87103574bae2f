/*
 * Gives in words why a folder on a path, or a service file, could be changed by someone other than
 * trusted_owner's accounts. Each check returns the first fault found, in a fixed order, or
 * nothing.
 */
#include "shared/platform/posix/rights_faults.hpp"

#include <cstdio>

#include "shared/platform/posix/own_judge.hpp"

namespace orvi::platform::posix {

namespace {

std::string mode_text(mode_t mode)
{
    char text[8];
    // Keeps the permission bits alone in four octal digits, so mode 0100755 gives "0755"; eight
    // bytes hold the digits and the terminator.
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

bool others_may_write(const struct stat& status)
{
    return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

} // namespace

std::optional<std::string> chain_folder_fault(const std::string& folder, const struct stat& status)
{
    if (!S_ISDIR(status.st_mode)) {
        return "'" + folder + "' is not a folder";
    }
    if (!trusted_owner(status.st_uid)) {
        return "'" + folder + "' is owned by user " + std::to_string(status.st_uid);
    }
    // The sticky bit makes a group- or world-writable folder acceptable, so /tmp at mode 1777
    // passes.
    if (others_may_write(status) && (status.st_mode & S_ISVTX) == 0) {
        return "'" + folder + "' may be written by others (mode " + mode_text(status.st_mode) + ", no sticky bit)";
    }
    return std::nullopt;
}

std::optional<std::string> service_file_fault(const struct stat& status)
{
    if (!trusted_owner(status.st_uid)) {
        return "it is owned by user " + std::to_string(status.st_uid);
    }
    if (others_may_write(status)) {
        return "it may be written by others (mode " + mode_text(status.st_mode) + ")";
    }
    return std::nullopt;
}

} // namespace orvi::platform::posix
