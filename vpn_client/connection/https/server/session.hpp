#pragma once

#include <utility>

#include "shared/connection/https/server/session.hpp"

namespace velmo::connection::https::server {

// The VPN client's TLS connection.
template <typename Handler>
class session : public orvi::connection::https::server::session<Handler> {
public:
    using orvi::connection::https::server::session<Handler>::session;
};

} // namespace velmo::connection::https::server
