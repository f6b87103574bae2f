/*
 * Connects the platform's own service interface to the Windows service control manager. The
 * static_asserts tie dword and each neutral constant to its Win32 value, so values pass through
 * without translation. run_service_dispatcher stores the main function and hands the SCM a
 * one-entry table; the SCM then calls service_main_entry. That code is expected to call
 * register_service_control_handler before reporting status. Controls arrive at control_handler_ex,
 * which forwards them to the registered callback. set_service_status tells the observer first,
 * then copies each field into a SERVICE_STATUS.
 */
#include "shared/platform/service_host.hpp"

#include <winsock2.h>
#include <windows.h>

#include <mutex>

#include "shared/platform/service_host_observer.hpp"

namespace orvi::platform {

static_assert(sizeof(dword) == sizeof(DWORD), "dword is the SCM's DWORD");
static_assert(service_stopped == SERVICE_STOPPED && service_start_pending == SERVICE_START_PENDING &&
                  service_stop_pending == SERVICE_STOP_PENDING && service_running == SERVICE_RUNNING &&
                  service_continue_pending == SERVICE_CONTINUE_PENDING &&
                  service_pause_pending == SERVICE_PAUSE_PENDING && service_paused == SERVICE_PAUSED,
              "service states");
static_assert(service_control_stop == SERVICE_CONTROL_STOP && service_control_pause == SERVICE_CONTROL_PAUSE &&
                  service_control_continue == SERVICE_CONTROL_CONTINUE &&
                  service_control_interrogate == SERVICE_CONTROL_INTERROGATE &&
                  service_control_shutdown == SERVICE_CONTROL_SHUTDOWN,
              "service controls");
static_assert(service_accept_stop == SERVICE_ACCEPT_STOP &&
                  service_accept_pause_continue == SERVICE_ACCEPT_PAUSE_CONTINUE &&
                  service_accept_shutdown == SERVICE_ACCEPT_SHUTDOWN,
              "accepted controls");
static_assert(service_win32_own_process == SERVICE_WIN32_OWN_PROCESS, "service type");
static_assert(no_error == NO_ERROR && error_call_not_implemented == ERROR_CALL_NOT_IMPLEMENTED &&
                  error_exception_in_service == ERROR_EXCEPTION_IN_SERVICE &&
                  error_service_specific_error == ERROR_SERVICE_SPECIFIC_ERROR,
              "error codes");

namespace {

// The SCM calls the extended handler without our context; the one service
// of the process keeps its plain callback here.
std::mutex handler_mutex;
// Guarded by handler_mutex, because controls arrive on the dispatcher's thread while registration
// runs on the service's main thread.
service_control_function control_function = nullptr;
// Written before the dispatcher starts and only read afterwards, so it needs no lock.
service_main_function main_function = nullptr;

VOID WINAPI service_main_entry(DWORD argc, LPWSTR* argv)
{
    main_function(argc, argv);
}

DWORD WINAPI control_handler_ex(DWORD control, DWORD, LPVOID, LPVOID)
{
    service_control_function handler;
    {
        std::lock_guard<std::mutex> lock(handler_mutex);
        // Copied under the lock and called outside it, so a handler that registers again cannot
        // deadlock.
        handler = control_function;
    }
    if (handler == nullptr) {
        // A control that arrives before any registration is answered as not implemented.
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
    return handler(control);
}

} // namespace

bool run_service_dispatcher(const wchar_t* name, service_main_function service_main)
{
    main_function = service_main;
    // The table ends with a null pair, as the dispatcher requires.
    SERVICE_TABLE_ENTRYW table[] = {
        {const_cast<LPWSTR>(name != nullptr ? name : L""), service_main_entry},
        {nullptr, nullptr},
    };
    // Blocks until the service has stopped, and fails at once when the process was not started by
    // the SCM.
    return StartServiceCtrlDispatcherW(table) != FALSE;
}

service_status_handle register_service_control_handler(const wchar_t* name, service_control_function handler)
{
    {
        std::lock_guard<std::mutex> lock(handler_mutex);
        // Set before registering, so a control that arrives right after registration already finds
        // its handler.
        control_function = handler;
    }
    SERVICE_STATUS_HANDLE handle =
        RegisterServiceCtrlHandlerExW(name != nullptr ? name : L"", control_handler_ex, nullptr);
    // The opaque handle carries the SCM's handle unchanged, null when registration failed.
    return reinterpret_cast<service_status_handle>(handle);
}

bool set_service_status(service_status_handle handle, const service_status& status)
{
    // The observer is told even when SetServiceStatus then fails.
    detail::notify_service_status(status);
    SERVICE_STATUS record{};
    record.dwServiceType = status.service_type;
    record.dwCurrentState = status.current_state;
    record.dwControlsAccepted = status.controls_accepted;
    record.dwWin32ExitCode = status.win32_exit_code;
    record.dwServiceSpecificExitCode = status.service_specific_exit_code;
    record.dwCheckPoint = status.check_point;
    record.dwWaitHint = status.wait_hint;
    return SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &record) != FALSE;
}

dword last_error()
{
    return GetLastError();
}

} // namespace orvi::platform
