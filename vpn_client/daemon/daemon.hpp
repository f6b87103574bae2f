#pragma once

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

protected:
    void on_start() override;
    void do_stop() override;

private:
    velmo::connection::https::server::server server_;
};

} // namespace velmo::daemon
