#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "shared/platform/event_log.hpp"
#include "shared/platform/service_host.hpp"

namespace orvi::service {

// A service of its own process. It owns the status record, turns every
// control into a fixed sequence of status reports around a virtual hook
// and writes start, stop and failure events under its name.
//
// A hook reports a system failure by throwing the error code as a
// platform::dword; any other exception counts as an unspecified failure.
//
// STOP and SHUTDOWN run on a stopper thread of their own, so the control
// callback answers at once; while the hook runs, STOP_PENDING is reported
// again with a rising check point. Work that ends on its own is reported as
// well (work_ended): the service is never left reporting RUNNING without it.
class service {
public:
    using dword = platform::dword;

    // The service-specific exit code of a start that failed with anything
    // other than a system error code.
    static constexpr dword start_failed = 1;

    // The name is not copied: the caller's string outlives the object.
    service(const wchar_t* name, bool can_stop, bool can_shutdown, bool can_pause_continue);
    virtual ~service();

    service(const service&) = delete;
    service& operator=(const service&) = delete;

    // Makes this the running service and hands it to the dispatcher;
    // returns when it has reported STOPPED, or false at once.
    bool run_dispatcher();

    // The callbacks of the dispatcher; they act on the running service.
    static void service_main(dword argc, wchar_t** argv);
    static dword control_handler(dword control);

    // The sequences, one per control; each wraps one hook.
    void Start(dword argc, wchar_t** argv);
    void Stop();
    void Pause();
    void Continue();
    void Shutdown();

    const wchar_t* name() const { return name_; }
    platform::service_status status() const;
    // The exit status of the process once the service has stopped: 0 unless
    // the last report carries a failure, then its service-specific exit
    // code, or 1 for a system error code.
    int exit_status() const;

protected:
    virtual void OnStart(dword argc, wchar_t** argv);
    virtual void OnStop();
    virtual void OnPause();
    virtual void OnContinue();
    virtual void OnShutdown();

    bool report_status(dword state, dword exit_code = 0, dword wait_hint = 0, dword specific_code = 0);
    // The service's work ended without a stop request. Code 0: it ended as a
    // stop ends it (a signal from outside), and the stop sequence runs as for
    // a STOP control. Any other code is a service-specific exit code that
    // says why it failed: STOPPED is reported with it, after the start's own
    // report. While a stop runs, or once the service has stopped, nothing is
    // reported: there is exactly one STOPPED.
    void work_ended(dword code);
    void log_event(const std::wstring& message, platform::event_type type);
    void log_error_event(const std::wstring& operation, dword code);

    // How often STOP_PENDING is reported again while a stop runs, and the
    // wait hint of those reports.
    std::chrono::milliseconds stop_progress_interval_{2000};
    dword stop_wait_hint_ = 5000;
    // After this many reports the check point stops rising, so a stop that
    // hangs shows as hung.
    int stop_progress_limit_ = 150;

private:
    class stop_progress;

    // Runs a hook; on failure writes its event and returns false.
    template <typename Hook>
    bool run_hook(Hook&& hook, const wchar_t* operation, const wchar_t* failure, dword* code);
    // STOP_PENDING, the hook with progress reports, then STOPPED, or the
    // state held before when the hook failed.
    template <typename Hook>
    void stop_sequence(Hook&& hook, const wchar_t* operation, const wchar_t* failure);
    // Runs Stop or Shutdown on the stopper thread; false when one runs already.
    void begin_stop(dword control);

    static std::atomic<service*> running_;
    static std::atomic<dword> check_point_;

    const wchar_t* name_;
    // Sequences run one at a time: a control during start-up waits for it.
    std::mutex sequence_mutex_;
    // Guards the status record and its handle: progress reports come from
    // another thread while a sequence runs.
    mutable std::mutex status_mutex_;
    platform::service_status status_;
    platform::service_status_handle status_handle_ = nullptr;
    std::mutex stopper_mutex_;
    std::thread stopper_;
    // A stop runs, or is about to.
    bool stopping_ = false;
    // STOPPED is reported, or about to be, without a stop: after a failed
    // start or the end of the work.
    bool stopped_ = false;
    bool stop_reported_ = false;
    std::condition_variable stop_reported_changed_;
};

} // namespace orvi::service
