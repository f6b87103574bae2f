#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "shared/connection/common/client/isession.hpp"

namespace orvi::connection::http::client {

// One HTTP/1.1 request over a plain TCP connection.
class session : public common::client::isession {
public:
    session(boost::asio::io_context& io_context, common::client::response_handler on_response,
            common::client::error_handler on_error);
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    void start(const std::string& host, std::uint16_t port, const common::client::request& message) override;
    void on_resolve(boost::system::error_code error, boost::asio::ip::tcp::resolver::results_type results) override;
    void on_connect(boost::system::error_code error, const boost::asio::ip::tcp::endpoint& endpoint) override;
    void on_write(boost::system::error_code error, std::size_t bytes) override;
    void on_read(boost::system::error_code error, std::size_t bytes) override;

protected:
    template <typename Derived>
    std::shared_ptr<Derived> self()
    {
        return std::static_pointer_cast<Derived>(shared_from_this());
    }

    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    common::client::request request_;
    common::client::response response_;
    common::client::response_handler on_response_;
    common::client::error_handler on_error_;

    // Logs the failed step under the tag and reports it.
    void fail(boost::system::error_code error, const char* step, const char* tag = "client_http_session");
};

} // namespace orvi::connection::http::client
