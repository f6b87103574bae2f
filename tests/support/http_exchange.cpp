#include "tests/support/http_exchange.hpp"

#include <boost/beast/http/verb.hpp>

namespace orvi::test {

namespace beast_http = boost::beast::http;

http_request make_request(const std::string& method, const std::string& target, const header_list& headers,
                          const std::string& body)
{
    http_request req;
    req.version(11);
    const auto verb = beast_http::string_to_verb(method);
    if (verb == beast_http::verb::unknown) {
        req.method_string(method);
    } else {
        req.method(verb);
    }
    req.target(target);
    for (const auto& header : headers) {
        req.insert(header.first, header.second);
    }
    req.body() = body;
    return req;
}

http_response prepared_response(const http_request& req)
{
    http_response res(beast_http::status::ok, req.version());
    res.keep_alive(req.keep_alive());
    return res;
}

header_list fields_of(const http_response& res)
{
    header_list fields;
    for (const auto& field : res) {
        fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return fields;
}

} // namespace orvi::test
