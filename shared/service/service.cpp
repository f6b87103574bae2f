#include "shared/service/service.hpp"

#include <cwchar>
#include <exception>

#include <boost/log/trivial.hpp>

#include "shared/logging/escaped.hpp"

namespace orvi::service {

namespace {

// Room for a failure message, its terminating NUL included.
constexpr std::size_t message_capacity = 260;

bool is_pending(platform::dword state)
{
    return state == platform::service_start_pending || state == platform::service_stop_pending ||
           state == platform::service_continue_pending || state == platform::service_pause_pending;
}

// Logs the exception being handled under the service's tag.
void log_exception(const char* where)
{
    try {
        throw;
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "[service] " << where << ": " << logging::escaped(e.what());
    } catch (...) {
        BOOST_LOG_TRIVIAL(error) << "[service] " << where << ": unknown exception";
    }
}

} // namespace

std::atomic<service*> service::running_{nullptr};
std::atomic<platform::dword> service::check_point_{1};

service::service(const wchar_t* name, bool can_stop, bool can_shutdown, bool can_pause_continue)
    : name_(name != nullptr ? name : L"")
{
    status_.service_type = platform::service_win32_own_process;
    status_.current_state = platform::service_start_pending;
    status_.controls_accepted = (can_stop ? platform::service_accept_stop : 0) |
                                (can_pause_continue ? platform::service_accept_pause_continue : 0) |
                                (can_shutdown ? platform::service_accept_shutdown : 0);
}

service::~service()
{
    service* self = this;
    running_.compare_exchange_strong(self, nullptr);
}

bool service::run_dispatcher()
{
    running_ = this;
    return platform::run_service_dispatcher(name_, &service::service_main);
}

void service::service_main(dword argc, wchar_t** argv)
{
    service* self = running_;
    if (self == nullptr) {
        return;
    }
    try {
        platform::service_status_handle handle =
            platform::register_service_control_handler(self->name_, &service::control_handler);
        if (handle == nullptr) {
            self->log_error_event(L"RegisterServiceCtrlHandler", platform::last_error());
            return;
        }
        {
            std::lock_guard<std::mutex> lock(self->sequence_mutex_);
            self->status_handle_ = handle;
        }
        self->Start(argc, argv);
    } catch (...) {
        // Nothing may leave the callback.
        log_exception("service main");
    }
}

void service::control_handler(dword control)
{
    service* self = running_;
    if (self == nullptr) {
        return;
    }
    try {
        switch (control) {
        case platform::service_control_stop:
            self->Stop();
            break;
        case platform::service_control_pause:
            self->Pause();
            break;
        case platform::service_control_continue:
            self->Continue();
            break;
        case platform::service_control_shutdown:
            self->Shutdown();
            break;
        default:
            break;
        }
    } catch (...) {
        // Nothing may leave the callback.
        log_exception("control handler");
    }
}

template <typename Hook>
bool service::run_hook(Hook&& hook, const wchar_t* operation, const wchar_t* failure, dword* code)
{
    try {
        hook();
        return true;
    } catch (dword error) {
        log_error_event(operation, error);
        *code = error;
    } catch (...) {
        log_event(failure, platform::event_type::error);
    }
    return false;
}

void service::Start(dword argc, wchar_t** argv)
{
    std::lock_guard<std::mutex> lock(sequence_mutex_);
    report_status(platform::service_start_pending);
    dword code = 0;
    if (run_hook([&] { OnStart(argc, argv); }, L"Service Start", L"Service failed to start.", &code)) {
        report_status(platform::service_running);
    } else {
        report_status(platform::service_stopped, code);
    }
}

void service::Stop()
{
    std::lock_guard<std::mutex> lock(sequence_mutex_);
    const dword before = status_.current_state;
    report_status(platform::service_stop_pending);
    dword code = 0;
    if (run_hook([&] { OnStop(); }, L"Service Stop", L"Service failed to stop.", &code)) {
        report_status(platform::service_stopped);
    } else {
        report_status(before);
    }
}

void service::Pause()
{
    std::lock_guard<std::mutex> lock(sequence_mutex_);
    report_status(platform::service_pause_pending);
    dword code = 0;
    if (run_hook([&] { OnPause(); }, L"Service Pause", L"Service failed to pause.", &code)) {
        report_status(platform::service_paused);
    } else {
        report_status(platform::service_running);
    }
}

void service::Continue()
{
    std::lock_guard<std::mutex> lock(sequence_mutex_);
    report_status(platform::service_continue_pending);
    dword code = 0;
    if (run_hook([&] { OnContinue(); }, L"Service Continue", L"Service failed to resume.", &code)) {
        report_status(platform::service_running);
    } else {
        report_status(platform::service_paused);
    }
}

void service::Shutdown()
{
    std::lock_guard<std::mutex> lock(sequence_mutex_);
    dword code = 0;
    if (run_hook([&] { OnShutdown(); }, L"Service Shutdown", L"Service failed to shut down.", &code)) {
        report_status(platform::service_stopped);
    }
}

platform::service_status service::status() const
{
    std::lock_guard<std::mutex> lock(sequence_mutex_);
    return status_;
}

void service::OnStart(dword, wchar_t**) {}
void service::OnStop() {}
void service::OnPause() {}
void service::OnContinue() {}
void service::OnShutdown() {}

bool service::report_status(dword state, dword exit_code, dword wait_hint)
{
    status_.current_state = state;
    status_.win32_exit_code = exit_code;
    status_.wait_hint = wait_hint;
    status_.check_point = is_pending(state) ? check_point_++ : 0;
    return platform::set_service_status(status_handle_, status_);
}

void service::log_event(const std::wstring& message, platform::event_type type)
{
    platform::report_event(name_, type, name_, message);
}

void service::log_error_event(const std::wstring& operation, dword code)
{
    wchar_t digits[16];
    std::swprintf(digits, sizeof digits / sizeof digits[0], L"%08lx", static_cast<unsigned long>(code));
    std::wstring message = operation + L" failed w/err 0x" + digits;
    if (message.size() >= message_capacity) {
        message.resize(message_capacity - 1);
    }
    log_event(message, platform::event_type::error);
}

} // namespace orvi::service
