#pragma once

#include <optional>
#include <string>

#include <boost/system/error_code.hpp>

#include <winsock2.h>
#include <windows.h>

#include "shared/platform/own_rights.hpp"
#include "shared/platform/windows/file_handle.hpp"

namespace orvi::platform::windows {

// The security descriptor the service gives what it makes
// (rights::own_entries), for CreateFileW and CreateDirectoryW; none, with ec
// set, when it cannot be built.
local_memory own_descriptor(rights::own_object object, boost::system::error_code& ec);

// The account the process runs as, as a SID string; empty when it cannot be read.
std::string own_account();

// rights::rights_fault over a security descriptor, one held in memory or one
// read from a file.
std::optional<std::string> rights_fault(PSECURITY_DESCRIPTOR descriptor, const std::string& account);

// rights::earlier_own_folder over a security descriptor.
bool earlier_own_folder(PSECURITY_DESCRIPTOR descriptor, const std::string& account);

// rights::administered_fault over a security descriptor, one held in memory
// or one read from a file.
std::optional<std::string> administered_fault(PSECURITY_DESCRIPTOR descriptor, const std::string& account,
                                              rights::administered_object object);

// administered_fault for the file or folder open as handle (with
// READ_CONTROL), against the process's own account. A descriptor that
// cannot be read is a fault too, with ec set.
std::optional<std::string> administered_fault(HANDLE handle, rights::administered_object object,
                                              boost::system::error_code& ec);

// rights_fault for the file or folder open as handle (with READ_CONTROL),
// against the process's own account. A descriptor that cannot be read is a
// fault too, with ec set.
std::optional<std::string> rights_fault(HANDLE handle, boost::system::error_code& ec);

} // namespace orvi::platform::windows
