/*
 * Administrator here means an effective user id of 0, root.
 */
#include "shared/platform/privileges.hpp"

#include <unistd.h>

namespace orvi::platform::detail {

bool process_is_administrator()
{
    return ::geteuid() == 0;
}

} // namespace orvi::platform::detail
