#pragma once

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

// The answers the server makes itself, without a handler.
namespace orvi::connection::https::server::own_answers {

using request_type = boost::beast::http::request<boost::beast::http::string_body>;
using response_type = boost::beast::http::response<boost::beast::http::string_body>;

inline response_type internal_error(const request_type& request)
{
    response_type response{boost::beast::http::status::internal_server_error, request.version()};
    response.keep_alive(request.keep_alive());
    response.set(boost::beast::http::field::content_type, "text/plain");
    response.body() = "Internal Server Error\n";
    return response;
}

// The request broke the syntax of HTTP, as opposed to a bound or the
// client going away: it is answered before the connection closes.
inline bool malformed(const boost::system::error_code& error)
{
    using e = boost::beast::http::error;
    for (const auto syntax : {e::bad_line_ending, e::bad_method, e::bad_target, e::bad_version, e::bad_field,
                              e::bad_value, e::bad_content_length, e::bad_transfer_encoding, e::bad_chunk,
                              e::bad_chunk_extension, e::bad_obs_fold}) {
        if (error == syntax) {
            return true;
        }
    }
    return false;
}

inline response_type bad_request()
{
    response_type response{boost::beast::http::status::bad_request, 11};
    response.keep_alive(false);
    response.set(boost::beast::http::field::content_type, "text/plain; charset=UTF-8");
    response.body() = "Bad Request\n";
    response.content_length(response.body().size());
    return response;
}

// A plain text refusal; the connection closes after it.
inline response_type refusal(boost::beast::http::status status, unsigned version, const char* text)
{
    response_type response{status, version};
    response.keep_alive(false);
    response.set(boost::beast::http::field::content_type, "text/plain");
    response.body() = text;
    return response;
}

// A body longer than the endpoint takes.
inline response_type payload_too_large(unsigned version)
{
    return refusal(boost::beast::http::status::payload_too_large, version, "Payload Too Large\n");
}

// An upgrade request whose key is not one a client may send.
inline response_type bad_handshake_key(unsigned version)
{
    return refusal(boost::beast::http::status::bad_request, version,
                   "Bad Request: Sec-WebSocket-Key is not the base64 text of 16 bytes\n");
}

} // namespace orvi::connection::https::server::own_answers
