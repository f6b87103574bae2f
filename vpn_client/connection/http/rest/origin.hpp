#pragma once

#include <optional>
#include <string>

#include <boost/beast/http/fields.hpp>

namespace velmo::connection::http::rest {

// True when a page of this origin (an Origin header value) may use the local
// server: the https origins of the cloud portal and API hosts of both sector
// tables, and the server's own https://localhost:9250 and https://127.0.0.1:9250.
bool is_allowed_origin(const std::string& origin);

// The Origin fields of a request as one text, their values joined by ", ";
// nothing when it has none.
std::optional<std::string> origin_of(const boost::beast::http::fields& fields);

// True when a request may be served: it has no Origin field (a program, not
// a page) or exactly one, of an allowed origin. Several Origin fields are
// refused whatever they hold.
bool is_allowed_request(const boost::beast::http::fields& fields);

} // namespace velmo::connection::http::rest
