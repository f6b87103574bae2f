#include "shared/platform/drive_path.hpp"

namespace orvi::platform {

namespace {

bool is_separator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

bool is_drive_letter(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

class drive_path_errors : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "path"; }

    std::string message(int value) const override
    {
        switch (static_cast<drive_path>(value)) {
        case drive_path::local:
            return "a path on a local drive";
        case drive_path::relative:
            return "a relative path: only a full path on a local drive (X:\\...) is opened";
        case drive_path::drive_relative:
            return "a path from a drive's working folder (X:name): only a full path on a local drive (X:\\...) "
                   "is opened";
        case drive_path::rooted:
            return "a path without a drive letter (\\name): only a full path on a local drive (X:\\...) is opened";
        case drive_path::network:
            return "a network path (\\\\host\\share): only a path on a local drive is opened, nothing on the network";
        case drive_path::device:
            return "a device, pipe or namespace path (\\\\.\\, \\\\?\\, \\??\\): only a path on a local drive is "
                   "opened";
        case drive_path::stream:
            return "a name with ':' (a stream or a device): only a file on a local drive is opened";
        case drive_path::not_local:
            return "not on a fixed or removable local drive (a network, optical or unknown drive)";
        }
        return "a path not on a local drive";
    }
};

} // namespace

drive_path drive_path_shape(const std::wstring& path)
{
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        // "\\.\", "\\?\" and their forms with '/'; anything else is a server.
        if (path.size() >= 3 && (path[2] == L'.' || path[2] == L'?') && (path.size() == 3 || is_separator(path[3]))) {
            return drive_path::device;
        }
        return drive_path::network;
    }
    if (path.size() >= 4 && is_separator(path[0]) && path[1] == L'?' && path[2] == L'?' && is_separator(path[3])) {
        return drive_path::device;
    }
    if (!path.empty() && is_separator(path[0])) {
        return drive_path::rooted;
    }
    if (path.size() < 2 || !is_drive_letter(path[0]) || path[1] != L':') {
        return path.find(L':') != std::wstring::npos ? drive_path::stream : drive_path::relative;
    }
    if (path.size() < 3 || !is_separator(path[2])) {
        return drive_path::drive_relative;
    }
    if (path.find(L':', 2) != std::wstring::npos) {
        return drive_path::stream;
    }
    return drive_path::local;
}

const boost::system::error_category& drive_path_category()
{
    static const drive_path_errors category;
    return category;
}

boost::system::error_code make_error_code(drive_path fault)
{
    return {static_cast<int>(fault), drive_path_category()};
}

} // namespace orvi::platform
