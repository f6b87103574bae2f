#include "shared/platform/environment.hpp"

#include <winsock2.h>
#include <windows.h>

#include <vector>

#include <boost/system/system_error.hpp>

#include "shared/platform/windows/module.hpp"
#include "shared/platform/windows/utf8.hpp"

namespace orvi::platform {

std::optional<std::string> environment_variable(const std::string& name)
{
    const std::wstring wide_name = detail::widen(name);
    std::vector<wchar_t> buffer(256);
    for (;;) {
        // A variable with an empty value and a failure both return 0.
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                                       static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            if (::GetLastError() != ERROR_SUCCESS) {
                return std::nullopt;
            }
            return std::string();
        }
        if (length < buffer.size()) {
            return detail::narrow(buffer.data(), length);
        }
        // Too small: length is the size needed, its terminating NUL included.
        buffer.resize(length);
    }
}

namespace detail {

std::wstring executable_path()
{
    // A cut result fills the buffer completely; only 0 is a failure (a
    // success may leave an earlier last error in place).
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            throw boost::system::system_error(static_cast<int>(::GetLastError()), boost::system::system_category(),
                                              "GetModuleFileNameW");
        }
        if (length < buffer.size()) {
            return std::wstring(buffer.data(), length);
        }
        if (buffer.size() >= 0x10000) {
            throw boost::system::system_error(ERROR_INSUFFICIENT_BUFFER, boost::system::system_category(),
                                              "GetModuleFileNameW");
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace detail

boost::filesystem::path executable_directory()
{
    return boost::filesystem::path(detail::executable_path()).parent_path();
}

} // namespace orvi::platform
