#include "shared/platform/data_folder.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/platform/posix/descriptor.hpp"
#include "shared/platform/posix/own_judge.hpp"
#include "shared/platform/posix/regular_file.hpp"
#include "shared/platform/posix/rights_faults.hpp"

namespace orvi::platform {

namespace {

// The service's account alone: no one else lists or reads what the folder holds.
constexpr mode_t folder_mode = 0700;

boost::system::error_code last_error()
{
    return {errno, boost::system::system_category()};
}

int open_folder(const boost::filesystem::path& path)
{
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

using posix::trusted_owner;

} // namespace

folder_change secure_folder(const boost::filesystem::path& path, boost::system::error_code& ec, std::string*)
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
        // Earlier versions let others read and list it (0755): made private
        // without a word, nothing having been wrong.
        if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(folder.get(), folder_mode) != 0) {
            ec = last_error();
        }
        return folder_change::none;
    }
    if (foreign && ::fchown(folder.get(), self, static_cast<gid_t>(-1)) != 0) {
        ec = last_error();
        return folder_change::none;
    }
    if (::fchmod(folder.get(), folder_mode) != 0) {
        ec = last_error();
        return folder_change::none;
    }
    return folder_change::tightened;
}

// Nothing is held: no one but root may rename or replace a folder of the
// chain that folder_chain_fault accepts.
void release_service_folders() {}

std::optional<std::string> folder_chain_fault(const boost::filesystem::path& path)
{
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
        return "'" + path.string() + "' cannot be resolved: " + last_error().message();
    }
    const std::string full(resolved.get());
    // "/", then every longer prefix that ends before a "/" or at the end.
    std::vector<std::string> folders{"/"};
    for (std::size_t end = 2; end <= full.size(); ++end) {
        if (end == full.size() || full[end] == '/') {
            folders.push_back(full.substr(0, end));
        }
    }
    for (const auto& folder : folders) {
        struct stat status {};
        if (::lstat(folder.c_str(), &status) != 0) {
            return "'" + folder + "' cannot be checked: " + last_error().message();
        }
        if (auto fault = posix::chain_folder_fault(folder, status)) {
            return fault;
        }
    }
    return std::nullopt;
}

file_read read_service_file(const boost::filesystem::path& path, std::string& text, boost::system::error_code& ec,
                            std::size_t limit)
{
    return posix::read_regular_file(path, text, ec, limit, &posix::own_file_rights);
}

} // namespace orvi::platform
