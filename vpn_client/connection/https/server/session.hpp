#pragma once

#include <string_view>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>

#include "shared/connection/https/server/session.hpp"
#include "vpn_client/connection/https/server/origin.hpp"
#include "vpn_client/connection/wss/server/session.hpp"

namespace velmo::connection::https::server {

// The VPN client's TLS connection: an upgrade from an allowed page (or from
// a program, which sends no Origin) becomes a status WebSocket; one from any
// other page is refused with 403.
template <typename Handler>
class session : public orvi::connection::https::server::session<Handler> {
    using base = orvi::connection::https::server::session<Handler>;

public:
    using base::base;

    void on_read(const boost::system::error_code& error, std::size_t) override
    {
        if (!this->read_completed(error)) {
            return;
        }
        if (!boost::beast::websocket::is_upgrade(this->request_)) {
            return this->process_request(this->request_);
        }
        const auto origin = this->request_.find(boost::beast::http::field::origin);
        if (origin != this->request_.end() && !is_allowed_origin(std::string_view(origin->value().data(), origin->value().size()))) {
            return forbid(this->request_);
        }
        this->template hand_over<velmo::connection::wss::server::session<Handler>>();
    }

private:
    void forbid(typename base::request_type& request)
    {
        typename base::response_type response{boost::beast::http::status::forbidden, request.version()};
        response.keep_alive(request.keep_alive());
        response.set(boost::beast::http::field::content_type, "text/plain");
        response.body() = "Origin not allowed\n";
        this->complete(request, response);
    }
};

} // namespace velmo::connection::https::server
