#include "vpn_client/controller/management_login.hpp"

#include <exception>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/log/trivial.hpp>

#include "shared/logging/escaped.hpp"

namespace velmo::controller {

namespace {

const std::string management_host = "localhost";

// Waits until something accepts connections on host and port; false when
// nothing did before the deadline.
bool wait_for_port(const std::string& host, const std::string& port, std::chrono::steady_clock::time_point deadline)
{
    boost::asio::io_context context;
    boost::asio::ip::tcp::resolver resolver(context);
    for (;;) {
        boost::system::error_code error;
        const auto endpoints = resolver.resolve(host, port, error);
        if (!error) {
            boost::asio::ip::tcp::socket probe(context);
            boost::asio::connect(probe, endpoints, error);
            if (!error) {
                probe.close(error);
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace

management_login::management_login(std::chrono::milliseconds wait) : wait_(wait) {}

void management_login::log_in(const std::string& port, const std::string& password)
{
    if (!wait_for_port(management_host, port, std::chrono::steady_clock::now() + wait_)) {
        throw std::runtime_error("nothing accepts connections on localhost port " + port + " after " +
                                 std::to_string(wait_.count()) + " ms");
    }
    client_ = std::make_unique<orvi::connection::tcp::sync::client>(management_host, port);
    if (!client_->is_open()) {
        throw std::runtime_error("connection to localhost port " + port + " failed");
    }
    if (!client_->write_line(password)) {
        throw std::runtime_error("the password could not be sent");
    }
}

void management_login::end_openvpn()
{
    if (!client_) {
        return;
    }
    BOOST_LOG_TRIVIAL(info) << "[controller] sending `signal SIGTERM` to OpenVPN's management interface...";
    try {
        client_->write_line("signal SIGTERM");
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "[controller] cannot communicate with OpenVPN's management interface: "
                                 << orvi::logging::escaped(e.what());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    client_.reset();
}

} // namespace velmo::controller
