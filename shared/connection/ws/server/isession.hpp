#pragma once

#include "shared/connection/common/server/isession.hpp"

namespace orvi::connection::ws::server {

// A WebSocket connection of a server.
class isession : public common::server::isession {
protected:
    ~isession() override = default;
};

} // namespace orvi::connection::ws::server
