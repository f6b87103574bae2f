#pragma once

#include <memory>

#include <boost/thread/thread.hpp>

#include "shared/service/service.hpp"

namespace velmo::service {

// The VPN client's service: starts one daemon thread and stops it with SIGTERM.
// A daemon that ends without a stop request stops the service: with one of
// the exit codes below when it failed.
class service : public orvi::service::service {
public:
    // Service-specific exit codes (start_failed, the base's 1, means no daemon
    // thread could be started).
    static constexpr dword no_administrator_rights = 2;
    static constexpr dword daemon_failed = 3;

    service(const wchar_t* name, bool can_stop, bool can_shutdown, bool can_pause_continue);
    ~service() override;

    // What the daemon thread and the stopping side share.
    struct daemon_state;

protected:
    void OnStart(dword argc, wchar_t** argv) override;
    void OnStop() override;
    // A shutdown takes the stop road: nothing is destroyed while in use.
    void OnShutdown() override;

private:
    void stop_daemon();

    boost::thread daemon_thread_;
    std::shared_ptr<daemon_state> state_;
};

} // namespace velmo::service
