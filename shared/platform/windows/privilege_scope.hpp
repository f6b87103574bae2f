#pragma once

#include <winsock2.h>
#include <windows.h>

#include "shared/platform/windows/file_handle.hpp"

namespace orvi::platform::windows {

// While it lives, the calling thread runs on a copy of the process's token
// with the named privilege enabled (one the account holds but has not
// enabled, such as SeRestorePrivilege for an administrator or SYSTEM); the
// process's token and every other thread are left as they are. When the
// privilege cannot be enabled the thread goes on with its own rights.
// For a thread that is not impersonating anyone.
class privilege_scope {
public:
    explicit privilege_scope(const wchar_t* privilege);
    ~privilege_scope();
    privilege_scope(const privilege_scope&) = delete;
    privilege_scope& operator=(const privilege_scope&) = delete;

    // True when the privilege is enabled on the thread.
    bool enabled() const { return enabled_; }

private:
    bool impersonating_ = false;
    bool enabled_ = false;
};

} // namespace orvi::platform::windows
