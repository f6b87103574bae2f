#pragma once

#include "shared/connection/http/rest/endpoint/api_description.hpp"

namespace orvi::connection::http::rest::endpoint {

// A REST handler: fills the response to one request.
class ihandler {
public:
    virtual void handle_request(request& req, response& res) const = 0;
    virtual ~ihandler() = default;
};

} // namespace orvi::connection::http::rest::endpoint
