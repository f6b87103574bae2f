#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "shared/connection/tcp/sync/client.hpp"

namespace velmo::controller {

// The controller's connection to OpenVPN's management interface on
// localhost: the login with the password once OpenVPN opens its port, and
// the command that ends OpenVPN.
class management_login {
public:
    // How long log_in waits for OpenVPN to open its port by default.
    static constexpr std::chrono::milliseconds default_wait{5000};

    explicit management_login(std::chrono::milliseconds wait = default_wait);

    // Waits until something accepts connections on the port, connects and
    // sends the password. Throws std::runtime_error saying what failed.
    void log_in(const std::string& port, const std::string& password);

    // True from a connection log_in made (also one it could not use) until
    // end_openvpn.
    bool connected() const { return client_ != nullptr; }

    // Sends `signal SIGTERM`, gives OpenVPN half a second to act on it and
    // closes the connection. Logs what it does.
    void end_openvpn();

private:
    std::chrono::milliseconds wait_;
    std::unique_ptr<orvi::connection::tcp::sync::client> client_;
};

} // namespace velmo::controller
