#pragma once

#include <optional>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace orvi::platform {

// Root of the system drive: $SystemDrive followed by a separator. On Windows
// there is none when SystemDrive is unset; here SystemDrive is a prefix that
// tests can move, and an unset one gives the file-system root.
std::optional<boost::filesystem::path> system_drive_root();

// The folder of the users' folders on a drive: "Users" on Windows, "home" here.
boost::filesystem::path user_folders_root(const boost::filesystem::path& drive_root);

// Users' folders outside that root: none on Windows, root's home here.
std::vector<boost::filesystem::path> other_user_folders(const boost::filesystem::path& drive_root);

// Firefox's profiles folder in a user's folder: AppData\Roaming\Mozilla\Firefox\Profiles
// on Windows, .mozilla/firefox here.
boost::filesystem::path firefox_profiles_folder(const boost::filesystem::path& user_folder);

} // namespace orvi::platform
