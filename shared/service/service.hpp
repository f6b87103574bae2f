#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "shared/platform/event_log.hpp"
#include "shared/platform/service_host.hpp"

namespace orvi::service {

// A service of its own process. It owns the status record, turns every
// control into a fixed sequence of status reports around a virtual hook
// and writes start, stop and failure events under its name.
//
// A hook reports a system failure by throwing the error code as a
// platform::dword; any other exception counts as an unspecified failure.
class service {
public:
    using dword = platform::dword;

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
    static void control_handler(dword control);

    // The sequences, one per control; each wraps one hook.
    void Start(dword argc, wchar_t** argv);
    void Stop();
    void Pause();
    void Continue();
    void Shutdown();

    const wchar_t* name() const { return name_; }
    platform::service_status status() const;

protected:
    virtual void OnStart(dword argc, wchar_t** argv);
    virtual void OnStop();
    virtual void OnPause();
    virtual void OnContinue();
    virtual void OnShutdown();

    bool report_status(dword state, dword exit_code = 0, dword wait_hint = 0);
    void log_event(const std::wstring& message, platform::event_type type);
    void log_error_event(const std::wstring& operation, dword code);

private:
    // Runs a hook; on failure writes its event and returns false.
    template <typename Hook>
    bool run_hook(Hook&& hook, const wchar_t* operation, const wchar_t* failure, dword* code);

    static std::atomic<service*> running_;
    static std::atomic<dword> check_point_;

    const wchar_t* name_;
    platform::service_status status_;
    platform::service_status_handle status_handle_ = nullptr;
    // Sequences run one at a time: a control during start-up waits for it.
    mutable std::mutex sequence_mutex_;
};

} // namespace orvi::service
