/*
 * Rebuilds the request with the same start line, fields and body, swaps the value of each
 * credential field for "********", and serializes the copy with Beast's message writer. Because
 * insert appends, repeated fields stay in their original order, and name_string keeps their
 * original spelling.
 */
#include "shared/connection/http/masked_text.hpp"

#include <sstream>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/write.hpp>

namespace orvi::connection::http {

std::string masked_text(const boost::beast::http::request<boost::beast::http::string_body>& request)
{
    namespace http = boost::beast::http;
    http::request<http::string_body> copy;
    copy.method_string(request.method_string());
    copy.target(request.target());
    copy.version(request.version());
    for (const auto& field : request) {
        const bool secret =
            field.name() == http::field::authorization || field.name() == http::field::proxy_authorization;
        copy.insert(field.name_string(), secret ? "********" : field.value());
    }
    copy.body() = request.body();
    std::ostringstream text;
    text << copy;
    return text.str();
}

} // namespace orvi::connection::http
