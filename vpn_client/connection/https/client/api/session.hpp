#pragma once

#include "shared/connection/https/client/session.hpp"

namespace velmo::connection::https::client::api {

// The peer closed the connection without close_notify. OpenSSL 3 reports this
// as an unexpected end of file rather than as a truncated stream.
bool is_truncation(const boost::system::error_code& error);

// Session of the cloud API clients: a peer that ends the TLS connection
// without close_notify after a complete response still counts as success.
class session : public orvi::connection::https::client::session {
public:
    session(boost::asio::io_context& io_context, boost::asio::ssl::context& tls_context,
            orvi::connection::common::client::response_handler on_response,
            orvi::connection::common::client::error_handler on_error);

    void on_shutdown(boost::system::error_code error) override;
};

} // namespace velmo::connection::https::client::api
