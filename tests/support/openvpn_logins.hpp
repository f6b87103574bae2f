#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

namespace orvi::test {

// The client logins of an OpenVPN server started with "management 127.0.0.1
// <port>" and "management-client-auth", answered through its management
// interface as a server that asks for a second factor does: the first login
// of each user name gets a dynamic challenge (the client reads
// "AUTH_FAILED,CRV1:..."), every later one, and every renegotiation, is
// taken. Attaches itself as soon as the server listens, again after the
// server restarts (on the port follow names: OpenVPN's management interface
// does not bind a port that a connection of its last run still holds);
// stops in its destructor.
class openvpn_logins {
public:
    struct login {
        bool renegotiation = false; // REAUTH, else CONNECT
        std::string username;
        std::string password;
        bool challenged = false;
    };

    explicit openvpn_logins(unsigned short port);
    ~openvpn_logins();
    openvpn_logins(const openvpn_logins&) = delete;
    openvpn_logins& operator=(const openvpn_logins&) = delete;

    // From now on attaches to the server's management interface on port.
    void follow(unsigned short port);
    // Whether the server's management interface greeted it within timeout,
    // counting every time it attached.
    bool wait_until_attached(std::size_t times, std::chrono::milliseconds timeout);
    // Whether the logins answered so far were done within timeout.
    bool wait_until(const std::function<bool(const std::vector<login>&)>& done, std::chrono::milliseconds timeout);
    std::vector<login> logins() const;

private:
    void attach();
    void read();
    void on_line(const std::string& line);

    unsigned short port_;
    boost::asio::io_context context_;
    boost::asio::ip::tcp::socket socket_{context_};
    boost::asio::steady_timer retry_{context_};
    boost::asio::streambuf buffer_;
    // The login being told: its client and key id, and what it said.
    std::string pending_;
    login told_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t attached_ = 0;
    std::vector<login> logins_;
    std::thread thread_;
};

} // namespace orvi::test
