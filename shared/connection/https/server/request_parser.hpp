#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace orvi::connection::https::server {

// What the local server reads of one request at the most.
struct request_limits {
    static constexpr std::uint32_t header = 8192;
    static constexpr std::uint64_t body = 1048576;
    // Bytes read but not yet parsed: a header, a chunk-size line or a
    // trailer must fit whole; body bytes pass through.
    static constexpr std::size_t buffer = 65536;
};

using request_parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// A fresh parser for the next request in place of the last one, with the
// header and body limits set.
inline request_parser& make_parser(std::optional<request_parser>& parser)
{
    parser.emplace();
    parser->header_limit(request_limits::header);
    parser->body_limit(request_limits::body);
    return *parser;
}

} // namespace orvi::connection::https::server
