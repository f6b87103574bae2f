// The REST handler on any request the HTTP parser accepts: no crash, no
// escaping exception, and every answer carries Server; only answers of an
// endpoint (never an error of the router) carry CORS headers.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz/quiet_handler.hpp"
#include "vpn_client/connection/https/rest/endpoint/handler.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quiet_handler();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    namespace http = boost::beast::http;
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    boost::system::error_code error;
    parser.put(boost::asio::buffer(data, size), error);
    if (error || !parser.is_done()) {
        return 0;
    }
    auto req = parser.release();
    http::response<http::string_body> res(http::status::ok, req.version());
    res.keep_alive(req.keep_alive());

    const velmo::connection::https::rest::endpoint::handler handler;
    handler.handle_request(req, res);

    if (res[http::field::server] != "VPN Client/1.4.4") {
        __builtin_trap();
    }
    const bool cors = res.find(http::field::access_control_allow_origin) != res.end();
    const bool router_error = res[http::field::content_type] == "text/plain" && res.result_int() >= 400 &&
                              req.method() != http::verb::patch;
    if (cors && router_error) {
        __builtin_trap();
    }
    return 0;
}
