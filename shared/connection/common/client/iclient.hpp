#pragma once

#include <cstdint>
#include <string>

#include "shared/connection/common/client/isession.hpp"

namespace orvi::connection::common::client {

// A client of an HTTPS API: sends single requests whose outcome arrives later
// through one of the two handlers.
class iclient {
public:
    virtual const std::string& name() const = 0;
    virtual const std::string& version() const = 0;
    virtual ~iclient() = default;
    virtual void request(const std::string& host, std::uint16_t port, request& message, response_handler on_response,
                         error_handler on_error) = 0;
};

} // namespace orvi::connection::common::client
