#pragma once

#include <string>

#include "vpn_client/connection/http/rest/endpoint/handler.hpp"

namespace velmo::connection::https::rest::endpoint {

using velmo::connection::http::rest::endpoint::request;
using velmo::connection::http::rest::endpoint::response;

// The REST handler of the local HTTPS server: its discovery links use the
// schemes "https" and "wss".
class handler : public velmo::connection::http::rest::endpoint::handler {
public:
    handler();
    ~handler() override;

    orvi::connection::http::rest::discovery make_discovery(const std::string& host) const override;

private:
    friend class velmo::connection::http::rest::endpoint::handler;
    explicit handler(prototype tag);
};

} // namespace velmo::connection::https::rest::endpoint
