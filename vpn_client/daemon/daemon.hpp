#pragma once

#include <chrono>

#include "shared/daemon/daemon.hpp"
#include "vpn_client/connection/https/server/server.hpp"

namespace velmo::daemon {

// The VPN client's daemon: brings logging, the status document with the
// controller and the local server up, and takes them down on a signal.
class daemon : public orvi::daemon::daemon {
public:
    // What start returns when the process has no administrator rights.
    static constexpr int not_administrator = 2;

    daemon();
    ~daemon();

    // How long a stop waits for the controller's disconnected signal while
    // a connection is up. Set before the daemon starts; tests change it.
    static std::chrono::milliseconds& disconnect_wait();

protected:
    void on_start() override;
    void do_stop() override;

private:
    velmo::connection::https::server::server server_;
};

} // namespace velmo::daemon
