#pragma once

#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace orvi::connection::https::server {

// The bytes of an answer as one buffer: status line, the fields in their
// order, a blank line and the body. Fields are written as they stand, so a
// length or a transfer coding is the caller's to set.
void answer_bytes(const boost::beast::http::response<boost::beast::http::string_body>& answer, std::string& out);

} // namespace orvi::connection::https::server
