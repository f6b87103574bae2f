#pragma once

#include <memory>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/log/trivial.hpp>
#include <boost/system/error_code.hpp>

#include "shared/connection/common/server/isession.hpp"

namespace orvi::connection::https::server {

// One TLS connection of the server: handshake, then close.
template <typename Handler>
class session : public common::server::isession {
public:
    session(boost::asio::ip::tcp::socket&& socket, boost::asio::ssl::context& ssl_context)
        : stream_(std::move(socket), ssl_context)
    {
        BOOST_LOG_TRIVIAL(trace) << "[server_https_session] session";
    }

    ~session() { BOOST_LOG_TRIVIAL(trace) << "[server_https_session] ~session"; }

    void run() override
    {
        auto self = std::static_pointer_cast<session>(shared_from_this());
        stream_.async_handshake(boost::asio::ssl::stream_base::server,
                                [self](const boost::system::error_code& error) { self->on_handshake(error); });
    }

    virtual void on_handshake(const boost::system::error_code& error)
    {
        if (error) {
            return fail(error, "on_handshake");
        }
        do_close();
    }

    void do_close() override
    {
        auto self = std::static_pointer_cast<session>(shared_from_this());
        stream_.async_shutdown([self](const boost::system::error_code& error) { self->on_shutdown(error); });
    }

    void on_shutdown(const boost::system::error_code& error)
    {
        if (error) {
            fail(error, "on_shutdown");
        }
    }

protected:
    void fail(const boost::system::error_code& error, const char* what)
    {
        BOOST_LOG_TRIVIAL(error) << "[server_https_session] " << what << ": [" << error.category().name() << "] "
                                 << error.message();
    }

    boost::beast::ssl_stream<boost::asio::ip::tcp::socket> stream_;
};

} // namespace orvi::connection::https::server
