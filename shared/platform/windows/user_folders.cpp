#include "shared/platform/user_folders.hpp"

#include "shared/platform/environment.hpp"

namespace orvi::platform {

std::optional<boost::filesystem::path> system_drive_root()
{
    const auto drive = environment_variable("SystemDrive");
    if (!drive) {
        return std::nullopt;
    }
    return boost::filesystem::path(*drive + "\\");
}

boost::filesystem::path user_folders_root(const boost::filesystem::path& drive_root)
{
    return drive_root / "Users";
}

std::vector<boost::filesystem::path> other_user_folders(const boost::filesystem::path&)
{
    return {};
}

boost::filesystem::path firefox_profiles_folder(const boost::filesystem::path& user_folder)
{
    return user_folder / "AppData" / "Roaming" / "Mozilla" / "Firefox" / "Profiles";
}

} // namespace orvi::platform
