#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace orvi::platform {

// What keeps a Windows path from naming a file on a local drive. Judged from
// the text alone (on any system), before anything is opened: only a full
// path from a drive letter's root, "X:\..." (either slash), passes the text.
enum class drive_path {
    local = 0,      // "X:\..." and, on Windows, a fixed or removable drive
    relative,       // "name", "folder\name"
    drive_relative, // "X:name": from that drive's working folder
    rooted,         // "\name": from the working folder's drive
    network,        // "\\host\share\...", "//host/share/..."
    device,         // "\\.\...", "\\?\...", "\??\...": a device, a pipe or the object namespace
    stream,         // a ':' after the drive's: a file's stream, or a device
    not_local,      // the drive is a network, optical, RAM or unknown one (Windows only)
};

// The shape of path's text: local when it is "X:\..." with no other ':'.
drive_path drive_path_shape(const std::wstring& path);

// drive_path as an error: its message says why the path is refused.
const boost::system::error_category& drive_path_category();
boost::system::error_code make_error_code(drive_path fault);

} // namespace orvi::platform
