#include "shared/platform/os_version.hpp"

#include <sys/utsname.h>

namespace orvi::platform {

std::string os_name()
{
    return "Linux";
}

os_version query_os_version()
{
    struct utsname names {};
    if (::uname(&names) != 0) {
        // No release text: the caller finds no number and keeps the version empty.
        return decode_release(os_name(), "");
    }
    return decode_release(os_name(), names.release);
}

} // namespace orvi::platform
