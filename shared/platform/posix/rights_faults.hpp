#pragma once

#include <optional>
#include <string>

#include <sys/stat.h>

// Why a file or folder is not one that root and the service's account alone
// can change (own_judge.hpp's rules, with the reason).
namespace orvi::platform::posix {

// Why the folder with this status, named folder in the text, could be
// changed, or what it holds renamed or replaced, by someone other than root
// and the service's account: not a folder, another owner, or others may
// write in it without its sticky bit (with it, as on /tmp, no one renames
// what another owns). Nothing when it cannot.
std::optional<std::string> chain_folder_fault(const std::string& folder, const struct stat& status);

// Why own_file_rights refuses a file with this status; nothing when it takes it.
std::optional<std::string> service_file_fault(const struct stat& status);

} // namespace orvi::platform::posix
