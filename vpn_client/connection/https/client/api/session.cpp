#include "vpn_client/connection/https/client/api/session.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/ssl.h>

namespace velmo::connection::https::client::api {

namespace {

// The peer closed the connection without close_notify. OpenSSL 3 reports this
// as an unexpected end of file rather than as a truncated stream.
bool truncated(const boost::system::error_code& error)
{
    if (error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated) {
        return true;
    }
    return error.category() == boost::asio::error::get_ssl_category() &&
           ERR_GET_REASON(static_cast<unsigned long>(error.value())) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

} // namespace

session::session(boost::asio::io_context& io_context, boost::asio::ssl::context& tls_context,
                 orvi::connection::common::client::response_handler on_response,
                 orvi::connection::common::client::error_handler on_error)
    : orvi::connection::https::client::session(io_context, tls_context, std::move(on_response), std::move(on_error))
{
}

void session::on_shutdown(boost::system::error_code error)
{
    if (!error || truncated(error)) {
        on_response_(response_);
        return;
    }
    fail(error, "shutdown: [");
}

} // namespace velmo::connection::https::client::api
