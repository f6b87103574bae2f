#include "shared/platform/windows/privilege_scope.hpp"

namespace orvi::platform::windows {

privilege_scope::privilege_scope(const wchar_t* privilege)
{
    if (!::ImpersonateSelf(SecurityImpersonation)) {
        return;
    }
    impersonating_ = true;
    HANDLE token = nullptr;
    if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &token)) {
        return;
    }
    const unique_handle closer(token);
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // ERROR_NOT_ALL_ASSIGNED: the account does not hold it.
    enabled_ = ::LookupPrivilegeValueW(nullptr, privilege, &privileges.Privileges[0].Luid) &&
               ::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
               ::GetLastError() == ERROR_SUCCESS;
}

privilege_scope::~privilege_scope()
{
    // The thread's copy goes, and the privilege with it.
    if (impersonating_) {
        ::RevertToSelf();
    }
}

} // namespace orvi::platform::windows
