#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/beast/http/message.hpp>

#include "shared/connection/http/rest/endpoint/held_answer.hpp"
#include "shared/connection/https/server/request_parser.hpp"

// What a session asks of its Handler beyond handle_request, for handlers
// that offer it; defaults for those that do not.
namespace orvi::connection::https::server::detail {

// The answer a handler holds, for handlers that can hold one.
template <typename Handler>
auto held_answer_of(const Handler& handler, int) -> decltype(handler.held())
{
    return handler.held();
}

template <typename Handler>
std::shared_ptr<http::rest::endpoint::held_answer> held_answer_of(const Handler&, long)
{
    return nullptr;
}

// The answer's body a handler shares, for handlers that can share one.
template <typename Handler>
auto shared_body_of(const Handler& handler, int) -> decltype(handler.shared_body())
{
    return handler.shared_body();
}

template <typename Handler>
std::shared_ptr<const std::string> shared_body_of(const Handler&, long)
{
    return nullptr;
}

// The largest body the handler takes for a request with this header, for
// handlers that bound bodies by endpoint.
template <typename Handler>
auto body_limit_of(const boost::beast::http::request_header<>& header, int) -> decltype(Handler::body_limit(header))
{
    return Handler::body_limit(header);
}

template <typename Handler>
std::uint64_t body_limit_of(const boost::beast::http::request_header<>&, long)
{
    return request_limits::body;
}

} // namespace orvi::connection::https::server::detail
