#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace orvi::test {

using header_list = std::vector<std::pair<std::string, std::string>>;
using http_request = boost::beast::http::request<boost::beast::http::string_body>;
using http_response = boost::beast::http::response<boost::beast::http::string_body>;

// A request of the given method text (a known or unknown method), target,
// header fields in order and body, HTTP/1.1.
http_request make_request(const std::string& method, const std::string& target, const header_list& headers,
                          const std::string& body = "");

// The response as the HTTPS session hands it to a REST handler: 200, the
// request's version and keep-alive choice, nothing else.
http_response prepared_response(const http_request& req);

// Every header field of a message, in order.
header_list fields_of(const http_response& res);

} // namespace orvi::test
