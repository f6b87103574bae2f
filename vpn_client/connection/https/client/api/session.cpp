/*
 * Adjusts the shared HTTPS client session so that a connection closed without TLS close_notify
 * after a full response counts as success. It also recognises the error codes that mean such a
 * close.
 */
#include "vpn_client/connection/https/client/api/session.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace velmo::connection::https::client::api {

bool is_truncation(const boost::system::error_code& error)
{
    if (error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated) {
        return true;
    }
    // Only the SSL library's reason counts: another library may use the same number.
    const auto code = static_cast<unsigned long>(error.value());
    // ERR_GET_LIB and ERR_GET_REASON split the packed OpenSSL code into its library and reason
    // parts.
    return error.category() == boost::asio::error::get_ssl_category() && ERR_GET_LIB(code) == ERR_LIB_SSL &&
           ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

session::session(boost::asio::io_context& io_context, boost::asio::ssl::context& tls_context,
                 orvi::connection::common::client::response_handler on_response,
                 orvi::connection::common::client::error_handler on_error)
    : orvi::connection::https::client::session(io_context, tls_context, std::move(on_response), std::move(on_error))
{
}

void session::on_shutdown(boost::system::error_code error)
{
    // A clean shutdown and a truncated one both go through respond(). Any other error goes to
    // fail() with the "shutdown: [" prefix.
    if (!error || is_truncation(error)) {
        respond();
        return;
    }
    fail(error, "shutdown: [");
}

} // namespace velmo::connection::https::client::api
