#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "shared/connection/http/client/session.hpp"

namespace orvi::connection::https::client {

// One HTTPS request: directly or through an HTTP proxy tunnel, with server name
// indication, peer verification against the system's root certificates and
// host-name checking.
class session : public http::client::session {
public:
    static constexpr std::chrono::seconds default_tunnel_timeout{30};

    session(boost::asio::io_context& io_context, boost::asio::ssl::context& tls_context,
            common::client::response_handler on_response, common::client::error_handler on_error);
    ~session();

    void start(const std::string& host, std::uint16_t port, const common::client::request& message) override;
    void on_resolve(boost::system::error_code error, boost::asio::ip::tcp::resolver::results_type results) override;
    void on_connect(boost::system::error_code error, const boost::asio::ip::tcp::endpoint& endpoint) override;
    void on_write(boost::system::error_code error, std::size_t bytes) override;
    void on_read(boost::system::error_code error, std::size_t bytes) override;
    virtual void on_handshake(boost::system::error_code error);
    virtual void on_shutdown(boost::system::error_code error);

    // Longest time the proxy may take to answer the tunnel request; takes
    // effect for a session not yet started.
    void tunnel_timeout(std::chrono::steady_clock::duration timeout) { tunnel_timeout_ = timeout; }

protected:
    void fail(boost::system::error_code error, const char* step);

    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
    std::string host_;
    std::uint16_t port_ = 0;
    bool proxy_ = false;

private:
    void open_tunnel();
    void on_tunnel_write(boost::system::error_code error);
    void on_tunnel_read(boost::system::error_code error);
    void fail_tunnel(boost::system::error_code error);
    void handshake();
    // Ends the session as a failed handshake: the error, the request and the
    // response so far.
    void fail_handshake(boost::system::error_code error);

    std::chrono::steady_clock::duration tunnel_timeout_ = default_tunnel_timeout;
    boost::asio::steady_timer tunnel_timer_;
    bool tunnel_pending_ = false;
    bool tunnel_timed_out_ = false;
    common::client::request tunnel_request_;
    boost::beast::flat_buffer tunnel_buffer_;
    std::optional<boost::beast::http::response_parser<boost::beast::http::empty_body>> tunnel_parser_;
};

} // namespace orvi::connection::https::client
