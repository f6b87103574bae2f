#pragma once

#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace orvi::connection::https::server {

using access_request = boost::beast::http::request<boost::beast::http::string_body>;
using access_response = boost::beast::http::response<boost::beast::http::string_body>;

// The access line of an answered request:
//   [server_https_session] "METHOD target HTTP/x.y" 'content-type' 'accept' status reason size "user-agent"
// (size: the Content-Length, else the body's).
// Target and header values are quoted (escaped and cut at the quoting
// bound); a method the library does not know is written as <unknown>. The
// line is made in a buffer of the calling thread, valid until its next call.
const std::string& access_line(const access_request& request, const access_response& response);

// Logs the access line at debug level. Lines of one status past a small rate
// are counted, not written: every local program comes from the same
// address, and a flood must not rotate the log away. The line is made only
// when the record is taken.
void log_access(const access_request& request, const access_response& response);

} // namespace orvi::connection::https::server
