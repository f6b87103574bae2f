/*
 * Serves the status document to GET /status and a plain-text 404 to everything else, writing into
 * a response the caller supplies.
 */
#pragma once

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "vpn_client/status/status.hpp"

namespace velmo::connection::https::server {

// Answers GET /status with the status document and everything else with
// 404, until the REST endpoint table takes its place.
class interim_handler {
public:
    void handle_request(boost::beast::http::request<boost::beast::http::string_body>& request,
                        boost::beast::http::response<boost::beast::http::string_body>& response) const
    {
        namespace http = boost::beast::http;
        response.set(http::field::server, "VPN Client");
        // The target must be exactly /status: /status?x or /status/ get the 404, and so does any
        // method but GET, HEAD included. On success the status code is left as the caller built
        // it.
        if (request.method() == http::verb::get && request.target() == "/status") {
            response.set(http::field::content_type, "application/json");
            response.body() = velmo::status::status::instance().to_json();
            return;
        }
        response.result(http::status::not_found);
        response.set(http::field::content_type, "text/plain");
        response.body() = "Target not found\n";
    }
};

} // namespace velmo::connection::https::server
