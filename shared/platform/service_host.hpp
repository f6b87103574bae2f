#pragma once

#include <cstdint>
#include <functional>

namespace orvi::platform {

// The service control manager's 32-bit word.
#ifdef _WIN32
using dword = unsigned long;
#else
using dword = std::uint32_t;
#endif

// Service states.
constexpr dword service_stopped = 1;
constexpr dword service_start_pending = 2;
constexpr dword service_stop_pending = 3;
constexpr dword service_running = 4;
constexpr dword service_continue_pending = 5;
constexpr dword service_pause_pending = 6;
constexpr dword service_paused = 7;

// Controls.
constexpr dword service_control_stop = 1;
constexpr dword service_control_pause = 2;
constexpr dword service_control_continue = 3;
constexpr dword service_control_interrogate = 4;
constexpr dword service_control_shutdown = 5;

// Accepted-control flags.
constexpr dword service_accept_stop = 1;
constexpr dword service_accept_pause_continue = 2;
constexpr dword service_accept_shutdown = 4;

constexpr dword service_win32_own_process = 0x10;

// Answers of a control callback and exit codes of a report.
constexpr dword no_error = 0;
constexpr dword error_call_not_implemented = 120;
constexpr dword error_exception_in_service = 1064;
constexpr dword error_service_specific_error = 1066;

// The record of one status report, field for field the SCM's.
struct service_status {
    dword service_type = 0;
    dword current_state = 0;
    dword controls_accepted = 0;
    dword win32_exit_code = 0;
    dword service_specific_exit_code = 0;
    dword check_point = 0;
    dword wait_hint = 0;
};

using service_main_function = void (*)(dword argc, wchar_t** argv);
// Returns the answer to the control: no_error when it is handled (its work
// may still be running), error_call_not_implemented when it is not.
using service_control_function = dword (*)(dword control);
using service_status_handle = void*;

// Hands the service to the service control manager and returns when it has
// reported STOPPED; false at once when that cannot start (see last_error).
// POSIX: a host of our own runs service_main on a new thread and turns
// SIGTERM and SIGINT from outside into the STOP control on this thread.
bool run_service_dispatcher(const wchar_t* name, service_main_function service_main);

// Registers the control callback of the service; null on failure.
service_status_handle register_service_control_handler(const wchar_t* name,
                                                       service_control_function handler);

// One status report.
bool set_service_status(service_status_handle handle, const service_status& status);

// The calling thread's last error code.
dword last_error();

// Every status report is also handed to the observer while one is set.
using service_status_observer = std::function<void(const service_status&)>;
void observe_service_status(service_status_observer observer);

} // namespace orvi::platform
