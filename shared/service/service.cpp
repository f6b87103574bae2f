/*
 * Runs one process-wide service: run_dispatcher publishes the instance in running_, and the static
 * callbacks service_main and control_handler find it there, because the callbacks carry no
 * context. service_main registers the control handler and runs the start sequence; control_handler
 * sends pause and continue straight to their sequences, and sends stop and shutdown to begin_stop,
 * which runs them on a stopper thread. Every sequence holds sequence_mutex_, so a control waits
 * for a start that is still running. status_mutex_ guards the status record and its handle, and
 * stopper_mutex_ guards the stopping_, stopped_ and stop_reported_ flags. The check point counter
 * is shared by all instances and rises with each pending report.
 */
#include "shared/service/service.hpp"

#include <condition_variable>
#include <cwchar>
#include <exception>
#include <string>

#include <boost/log/trivial.hpp>

#include "shared/logging/escaped.hpp"

namespace orvi::service {

namespace {

// Room for a failure message, its terminating NUL included.
constexpr std::size_t message_capacity = 260;

// Only these states get a nonzero check point in report_status; every other state reports 0.
bool is_pending(platform::dword state)
{
    return state == platform::service_start_pending || state == platform::service_stop_pending ||
           state == platform::service_continue_pending || state == platform::service_pause_pending;
}

// Logs the exception being handled under the service's tag.
void log_exception(const char* where)
{
    // Rethrows the exception being handled so it can be sorted by type; a call outside a catch
    // block would reach std::terminate.
    try {
        throw;
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "[service] " << where << ": " << logging::escaped(e.what());
    } catch (...) {
        BOOST_LOG_TRIVIAL(error) << "[service] " << where << ": unknown exception";
    }
}

} // namespace

// Cleared by the destructor only while it still points at that object.
std::atomic<service*> service::running_{nullptr};
// Post-incremented per pending report, so successive pending reports carry 1, 2, 3 and so on
// across all sequences.
std::atomic<platform::dword> service::check_point_{1};

// Example: can_stop and can_shutdown true, can_pause_continue false gives service_accept_stop |
// service_accept_shutdown.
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
    // The thread is moved out under the lock and joined after it is released, because the
    // stopper's stop_sequence takes stopper_mutex_ and would deadlock against a held lock.
    std::thread stopper;
    {
        std::lock_guard<std::mutex> lock(stopper_mutex_);
        stopper = std::move(stopper_);
    }
    if (stopper.joinable()) {
        // Joining the current thread throws std::system_error, so a destructor that runs on the
        // stopper thread detaches it instead.
        if (stopper.get_id() == std::this_thread::get_id()) {
            stopper.detach();
        } else {
            stopper.join();
        }
    }
    service* self = this;
    running_.compare_exchange_strong(self, nullptr);
}

bool service::run_dispatcher()
{
    // Set before the dispatcher starts so that service_main finds this object.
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
        // Without a handle no status can be reported, so only the event is written.
        if (handle == nullptr) {
            self->log_error_event(L"RegisterServiceCtrlHandler", platform::last_error());
            return;
        }
        {
            // report_status reads the handle under this same lock.
            std::lock_guard<std::mutex> lock(self->status_mutex_);
            self->status_handle_ = handle;
        }
        self->Start(argc, argv);
    } catch (...) {
        // Nothing may leave the callback.
        log_exception("service main");
    }
}

platform::dword service::control_handler(dword control)
{
    service* self = running_;
    if (self == nullptr) {
        return platform::error_call_not_implemented;
    }
    const dword accepted = self->status().controls_accepted;
    try {
        switch (control) {
        case platform::service_control_stop:
        case platform::service_control_shutdown:
            // Stop and shutdown are each checked against their own accept bit.
            if ((accepted & (control == platform::service_control_stop ? platform::service_accept_stop
                                                                       : platform::service_accept_shutdown)) == 0) {
                return platform::error_call_not_implemented;
            }
            // Answers no_error even when begin_stop ignores the control because a stop is already
            // running.
            self->begin_stop(control);
            return platform::no_error;
        case platform::service_control_pause:
        case platform::service_control_continue:
            if ((accepted & platform::service_accept_pause_continue) == 0) {
                return platform::error_call_not_implemented;
            }
            if (control == platform::service_control_pause) {
                self->Pause();
            } else {
                self->Continue();
            }
            return platform::no_error;
        case platform::service_control_interrogate:
            // The SCM knows the last report already.
            return platform::no_error;
        default:
            return platform::error_call_not_implemented;
        }
    } catch (...) {
        log_exception(("control " + std::to_string(control)).c_str());
    }
    // Reached only when a sequence threw.
    return platform::error_exception_in_service;
}

void service::begin_stop(dword control)
{
    std::unique_lock<std::mutex> lock(stopper_mutex_);
    // Duplicate stops, and stops after a failed start or after the work ended, do nothing.
    if (stopping_ || stopped_) {
        return;
    }
    // Only a finished stopper can remain here, since a failed stop resets stopping_. It must be
    // joined because assigning to a joinable std::thread calls std::terminate.
    if (stopper_.joinable()) {
        // An earlier stop that failed: its thread makes its last report.
        stopper_.join();
    }
    // Set before the thread starts, so a second control in the meantime is ignored.
    stopping_ = true;
    stop_reported_ = false;
    auto run = [this, control] {
        if (control == platform::service_control_stop) {
            Stop();
        } else {
            Shutdown();
        }
    };
    try {
        stopper_ = std::thread(run);
    } catch (const std::exception& e) {
        // No thread for it: the stop runs here, late but whole.
        BOOST_LOG_TRIVIAL(error) << "[service] stopper thread: " << logging::escaped(e.what());
        // stop_sequence takes stopper_mutex_ itself, so it must be free before run() is called.
        lock.unlock();
        run();
        return;
    }
    // The SCM's answer to the control shows STOP_PENDING, unless a start
    // still runs and holds the stop back.
    stop_reported_changed_.wait_for(lock, std::chrono::seconds(3), [this] { return stop_reported_; });
}

// Reports STOP_PENDING with the next check point at every interval until
// finished, at most limit times.
class service::stop_progress {
public:
    // thread_ is declared last, so it starts only after mutex_, changed_ and finished_ are
    // constructed.
    explicit stop_progress(service& owner)
        : owner_(owner)
        , thread_([this] { run(); })
    {
    }

    // Ends the reports before the caller sends its final status, so STOP_PENDING cannot follow
    // STOPPED.
    ~stop_progress()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // With a 2000 ms interval and a limit of 150, reports go out for up to 300 s; after that
        // the thread ends but waits to be joined.
        for (int reports = 0; reports < owner_.stop_progress_limit_; ++reports) {
            // Returns true as soon as finished_ is set, ending the reports early.
            if (changed_.wait_for(lock, owner_.stop_progress_interval_, [this] { return finished_; })) {
                return;
            }
            owner_.report_status(platform::service_stop_pending, 0, owner_.stop_wait_hint_);
        }
    }

    service& owner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool finished_ = false;
    std::thread thread_;
};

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
        return;
    }
    {
        // Stopped: neither a stop nor the end of the work reports again.
        std::lock_guard<std::mutex> stopper_lock(stopper_mutex_);
        // Set before STOPPED is reported, so a later begin_stop or work_ended finds nothing to do.
        stopped_ = true;
    }
    // A thrown code becomes the win32 exit code; any other failure reports
    // error_service_specific_error with start_failed.
    if (code != 0) {
        report_status(platform::service_stopped, code);
    } else {
        report_status(platform::service_stopped, platform::error_service_specific_error, 0, start_failed);
    }
}

void service::work_ended(dword code)
{
    // Code 0 is handled exactly as a STOP control.
    if (code == 0) {
        begin_stop(platform::service_control_stop);
        return;
    }
    {
        std::lock_guard<std::mutex> stopper_lock(stopper_mutex_);
        if (stopping_ || stopped_) {
            return;
        }
        stopped_ = true;
    }
    // After the report of a start that still runs, unless that start failed;
    // a stop sequence that waits here finds nothing left to do.
    std::lock_guard<std::mutex> lock(sequence_mutex_);
    // A start that failed has already reported STOPPED while this call waited for sequence_mutex_.
    if (status().current_state != platform::service_stopped) {
        report_status(platform::service_stopped, platform::error_service_specific_error, 0, code);
    }
}

template <typename Hook>
void service::stop_sequence(Hook&& hook, const wchar_t* operation, const wchar_t* failure)
{
    std::lock_guard<std::mutex> lock(sequence_mutex_);
    bool ended = false;
    {
        std::lock_guard<std::mutex> stopper_lock(stopper_mutex_);
        // stopping_ is also set here for a Stop or Shutdown that did not come through begin_stop.
        ended = stopped_;
        stopping_ = !ended;
    }
    // Kept so that a failed hook can restore RUNNING or PAUSED.
    const dword before = status().current_state;
    if (!ended) {
        report_status(platform::service_stop_pending, 0, stop_wait_hint_);
    }
    {
        std::lock_guard<std::mutex> stopper_lock(stopper_mutex_);
        // Set even when the work has ended, so the wait in begin_stop ends at once.
        stop_reported_ = true;
    }
    stop_reported_changed_.notify_all();
    if (ended) {
        // The work ended and said so: nothing is left to stop.
        return;
    }
    dword code = 0;
    bool stopped = false;
    {
        // The scope closes before the final report, so every progress report comes before it.
        stop_progress progress(*this);
        stopped = run_hook(hook, operation, failure, &code);
    }
    if (!stopped) {
        // A STOP that comes once the report is out starts a stop of its own.
        std::lock_guard<std::mutex> stopper_lock(stopper_mutex_);
        // Reset only on failure. After success stopping_ stays true and later stops are ignored.
        stopping_ = false;
    }
    // A failed stop reports the earlier state with no exit code.
    report_status(stopped ? platform::service_stopped : before);
}

void service::Stop()
{
    stop_sequence([this] { OnStop(); }, L"Service Stop", L"Service failed to stop.");
}

void service::Pause()
{
    std::lock_guard<std::mutex> lock(sequence_mutex_);
    report_status(platform::service_pause_pending);
    dword code = 0;
    if (run_hook([&] { OnPause(); }, L"Service Pause", L"Service failed to pause.", &code)) {
        report_status(platform::service_paused);
    } else {
        // A failed pause reports RUNNING again; a failed continue below reports PAUSED.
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
    // The stop road: nothing is left running when STOPPED is reported.
    stop_sequence([this] { OnShutdown(); }, L"Service Shutdown", L"Service failed to shut down.");
}

platform::service_status service::status() const
{
    std::lock_guard<std::mutex> lock(status_mutex_);
    return status_;
}

int service::exit_status() const
{
    const auto last = status();
    // A clean stop, or any state other than STOPPED, gives 0.
    if (last.current_state != platform::service_stopped || last.win32_exit_code == platform::no_error) {
        return 0;
    }
    const dword code = last.service_specific_exit_code;
    // Example: error_service_specific_error with code 42 gives 42, code 300 gives 1, and any other
    // win32 code gives 1.
    return last.win32_exit_code == platform::error_service_specific_error && code != 0 && code < 256
               ? static_cast<int>(code)
               : 1;
}

void service::OnStart(dword, wchar_t**) {}
void service::OnStop() {}
void service::OnPause() {}
void service::OnContinue() {}
void service::OnShutdown() {}

bool service::report_status(dword state, dword exit_code, dword wait_hint, dword specific_code)
{
    std::lock_guard<std::mutex> lock(status_mutex_);
    status_.current_state = state;
    status_.win32_exit_code = exit_code;
    status_.service_specific_exit_code = specific_code;
    status_.wait_hint = wait_hint;
    status_.check_point = is_pending(state) ? check_point_++ : 0;
    // The report is sent while status_mutex_ is held, so reports from the progress thread and from
    // sequences reach the system in the order that status_ changed.
    return platform::set_service_status(status_handle_, status_);
}

void service::log_event(const std::wstring& message, platform::event_type type)
{
    platform::report_event(name_, type, name_, message);
}

void service::log_error_event(const std::wstring& operation, dword code)
{
    wchar_t digits[16];
    // Eight hex digits, for example 0x1f gives 0000001f, which fits the 16-character buffer.
    std::swprintf(digits, sizeof digits / sizeof digits[0], L"%08lx", static_cast<unsigned long>(code));
    std::wstring message = operation + L" failed w/err 0x" + digits;
    // Trimmed to 259 characters so that the message and its NUL fit message_capacity.
    if (message.size() >= message_capacity) {
        message.resize(message_capacity - 1);
    }
    log_event(message, platform::event_type::error);
}

} // namespace orvi::service
