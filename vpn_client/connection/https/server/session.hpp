#pragma once

#include <cstddef>

#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>

#include "shared/connection/https/server/session.hpp"
#include "vpn_client/connection/http/rest/origin.hpp"
#include "vpn_client/connection/wss/server/session.hpp"

namespace velmo::connection::https::server {

// The VPN client's TLS connection: an upgrade from an allowed page (or from
// a program, which sends no Origin) becomes a status WebSocket; one from any
// other page goes to the REST handler like every request, which refuses it.
template <typename Handler>
class session : public orvi::connection::https::server::session<Handler> {
public:
    using orvi::connection::https::server::session<Handler>::session;

    void on_read(const boost::system::error_code& error, std::size_t) override
    {
        if (!this->read_completed(error)) {
            return;
        }
        auto& request = this->request_;
        if (boost::beast::websocket::is_upgrade(request) && http::rest::is_allowed_request(request)) {
            return this->template hand_over<velmo::connection::wss::server::session<Handler>>();
        }
        this->process_request(request);
    }
};

} // namespace velmo::connection::https::server
