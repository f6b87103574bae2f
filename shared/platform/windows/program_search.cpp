/*
 * Finds a program by name the way the command shell does. Each folder listed in PATH is tried in
 * order. In each folder the bare name is tried first, then the name with each PATHEXT extension
 * appended. The first candidate that is a regular file the shell reports as executable wins. An
 * empty path means nothing was found, and bundled_program always gives one on this platform.
 */
#include "shared/platform/program_search.hpp"

#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <optional>
#include <vector>

#include <boost/filesystem/operations.hpp>

namespace orvi::platform {

namespace fs = boost::filesystem;

namespace {

std::optional<std::wstring> variable(const wchar_t* name)
{
    // With a zero-size buffer the call returns the size needed, including the terminating null, or
    // 0 when the variable is not set.
    const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) {
        return std::nullopt;
    }
    std::wstring value(size, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(name, &value[0], size);
    // If the variable grew between the two calls, the result is the new size needed rather than a
    // count copied; that case gives no value instead of a retry.
    if (length == 0 || length >= size) {
        return std::nullopt;
    }
    value.resize(length);
    return value;
}

std::vector<std::wstring> split(const std::wstring& text)
{
    std::vector<std::wstring> parts;
    std::wstring::size_type begin = 0;
    for (;;) {
        const auto end = text.find(L';', begin);
        // Empty parts are skipped, so "a;;b;" gives {"a", "b"}.
        auto part = text.substr(begin, end == std::wstring::npos ? std::wstring::npos : end - begin);
        if (!part.empty()) {
            parts.push_back(std::move(part));
        }
        if (end == std::wstring::npos) {
            return parts;
        }
        begin = end + 1;
    }
}

// A regular file that the shell knows as an executable program.
bool is_program(const fs::path& path)
{
    boost::system::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return false;
    }
    SHFILEINFOW info{};
    // SHGFI_EXETYPE gives 0 for anything the shell does not run as a program, such as a document.
    return ::SHGetFileInfoW(path.wstring().c_str(), 0, &info, sizeof(info), SHGFI_EXETYPE) != 0;
}

} // namespace

fs::path search_path(const std::string& file_name)
{
    const auto path = variable(L"PATH");
    if (!path || file_name.empty()) {
        return {};
    }
    // The empty extension comes first, so a name given with its extension, like "tool.exe", is
    // found as is before "tool.exe.EXE" is tried.
    std::vector<std::wstring> extensions{L""};
    if (const auto pathext = variable(L"PATHEXT")) {
        for (auto& extension : split(*pathext)) {
            extensions.push_back(std::move(extension));
        }
    }
    for (const auto& folder : split(*path)) {
        for (const auto& extension : extensions) {
            // With folder C:\bin, name "git" and extension ".EXE" this gives C:\bin\git.EXE,
            // because += extends the file name instead of adding a path element.
            fs::path candidate = fs::path(folder) / file_name;
            candidate += extension;
            if (is_program(candidate)) {
                return candidate;
            }
        }
    }
    return {};
}

fs::path bundled_program(const std::string&)
{
    return {};
}

} // namespace orvi::platform
