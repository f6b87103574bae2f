#include "shared/platform/os_version.hpp"

#include <winsock2.h>
#include <windows.h>

namespace orvi::platform {

std::string os_name()
{
    return "Microsoft Windows";
}

os_version query_os_version()
{
    // The numbers depend on the supported-OS entries of the application manifest.
    return decode_windows_version(static_cast<std::uint32_t>(::GetVersion()));
}

} // namespace orvi::platform
