#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

namespace orvi::connection::http::rest::endpoint {

using request = boost::beast::http::request<boost::beast::http::string_body>;
using response = boost::beast::http::response<boost::beast::http::string_body>;

// One verb of a route: what it reads (consumes, matched against Content-Type),
// what it answers (produces, matched against Accept) and the function that
// fills the answer.
struct endpoint {
    boost::beast::http::verb verb = boost::beast::http::verb::unknown;
    std::string name;
    std::string description;
    std::string notes;
    std::vector<std::string> consumes;
    std::vector<std::string> produces;
    std::function<void(const request&, response&)> function;
};

struct route {
    std::string path;
    std::vector<endpoint> endpoints;
};

// A REST API: its name and version (the Server header), host and routes.
struct api_description {
    std::string name;
    std::string version;
    std::string host;
    std::vector<route> routes;
    // name + "/" + version, made once when a handler takes the description.
    std::string server;
};

} // namespace orvi::connection::http::rest::endpoint
