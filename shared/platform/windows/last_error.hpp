#pragma once

#include <system_error>

#include <boost/system/error_code.hpp>

#include <winsock2.h>
#include <windows.h>

namespace orvi::platform::windows {

// The calling thread's last Win32 error, as the error code a caller takes.
inline boost::system::error_code last_error()
{
    return {static_cast<int>(::GetLastError()), boost::system::system_category()};
}

inline std::error_code last_std_error()
{
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

} // namespace orvi::platform::windows
