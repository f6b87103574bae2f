/*
 * Maps Windows-style folders onto POSIX. The drive root is SystemDrive plus "/", so it is "/" when
 * unset and never empty. Users live under "home", "root" is the only other user folder, and
 * Firefox profiles are in .mozilla/firefox.
 */
#include "shared/platform/user_folders.hpp"

#include "shared/platform/environment.hpp"

namespace orvi::platform {

std::optional<boost::filesystem::path> system_drive_root()
{
    return boost::filesystem::path(environment_variable("SystemDrive").value_or("") + "/");
}

boost::filesystem::path user_folders_root(const boost::filesystem::path& drive_root)
{
    return drive_root / "home";
}

std::vector<boost::filesystem::path> other_user_folders(const boost::filesystem::path& drive_root)
{
    return {drive_root / "root"};
}

boost::filesystem::path firefox_profiles_folder(const boost::filesystem::path& user_folder)
{
    return user_folder / ".mozilla" / "firefox";
}

} // namespace orvi::platform
