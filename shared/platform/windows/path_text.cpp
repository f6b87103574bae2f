#include "shared/platform/path_text.hpp"

#include <codecvt>
#include <locale>

#include <winsock2.h>
#include <windows.h>

namespace orvi::platform {

std::string path_to_utf8(const boost::filesystem::path& path)
{
    const std::wstring& wide = path.native();
    if (wide.empty()) {
        return {};
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                           nullptr, nullptr);
    if (size <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr,
                          nullptr);
    return text;
}

void use_utf8_paths()
{
    boost::filesystem::path::imbue(std::locale(std::locale::classic(), new std::codecvt_utf8_utf16<wchar_t>));
}

std::string program_file_name(const std::string& name)
{
    return name + ".exe";
}

} // namespace orvi::platform
