#include "shared/platform/windows/utf8.hpp"

#include <winsock2.h>
#include <windows.h>

#include <climits>

namespace orvi::platform::detail {

std::wstring widen(const std::string& text)
{
    if (text.empty() || text.size() > INT_MAX) {
        return {};
    }
    const int length = static_cast<int>(text.size());
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (size <= 0) {
        return {};
    }
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, result.data(), size);
    return result;
}

std::string narrow(const wchar_t* text, std::size_t length)
{
    if (length == 0 || length > INT_MAX) {
        return {};
    }
    const int wide_length = static_cast<int>(length);
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, wide_length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return {};
    }
    std::string result(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, wide_length, result.data(), size, nullptr, nullptr);
    return result;
}

std::string narrow(const std::wstring& text)
{
    return narrow(text.data(), text.size());
}

} // namespace orvi::platform::detail
