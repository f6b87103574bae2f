#pragma once

#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace orvi::connection::http {

// The request as it goes on the wire, with the values of Authorization and
// Proxy-Authorization replaced by "********", for log lines.
std::string masked_text(const boost::beast::http::request<boost::beast::http::string_body>& request);

} // namespace orvi::connection::http
