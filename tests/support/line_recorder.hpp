#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace orvi::test {

// A plain TCP server on a loopback address and a free port, on its own thread:
// records every byte its clients send and optionally greets each new client.
// Stops in its destructor.
class line_recorder {
public:
    explicit line_recorder(std::string greeting = {},
                           const boost::asio::ip::address& address = boost::asio::ip::address_v4::loopback());
    ~line_recorder();
    line_recorder(const line_recorder&) = delete;
    line_recorder& operator=(const line_recorder&) = delete;

    unsigned short port() const { return port_; }
    // Every byte received so far, connections in the order they were accepted.
    std::string received() const;
    std::size_t connections() const;
    // Connections whose client has closed or shut down its sending side.
    std::size_t closed() const;

    // Wait until the condition holds; false on timeout.
    bool wait_for_bytes(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_for_closed(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    struct state;

private:
    void do_accept();

    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<state> state_;
    std::string greeting_;
    unsigned short port_ = 0;
    std::thread thread_;
};

} // namespace orvi::test
