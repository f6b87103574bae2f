#pragma once

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace orvi::connection::tcp::sync {

// Blocking TCP client that connects on construction and writes lines of text.
// It never reads, and every failure is logged and swallowed.
class client {
public:
    static constexpr std::chrono::milliseconds default_connect_timeout{10000};

    // Connects to the first address of host and port that accepts within the
    // timeout (per address).
    client(const std::string& host, const std::string& port,
           std::chrono::milliseconds connect_timeout = default_connect_timeout);
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // True while connected (from a successful construction until close).
    bool is_open() const;
    // Sends the text followed by one line feed; false when it was not sent.
    bool write_line(const std::string& text);
    // Shuts the connection down in both directions and closes it.
    void close();

private:
    void open(const std::string& host, const std::string& port);
    boost::asio::ip::tcp::resolver::results_type resolve(const std::string& host, const std::string& port);
    boost::system::error_code connect(const boost::asio::ip::tcp::endpoint& endpoint);

    boost::asio::io_context io_context_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::ip::tcp::resolver resolver_;
    bool connected_ = false;
    std::chrono::milliseconds connect_timeout_;
};

} // namespace orvi::connection::tcp::sync
