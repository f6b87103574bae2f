#include "shared/connection/http/rest/endpoint/handler.hpp"

#include <exception>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/log/trivial.hpp>

#include "shared/logging/escaped.hpp"

namespace orvi::connection::http::rest::endpoint {

namespace beast_http = boost::beast::http;

namespace {

// The answer held by the endpoint that runs on this thread.
thread_local std::shared_ptr<held_answer> current_hold;

} // namespace

handler::handler(const api_description& description)
    : description_(std::make_shared<const api_description>(description))
{
}

handler::handler(std::shared_ptr<const api_description> description)
    : description_(std::move(description))
{
}

handler::~handler() = default;

void handler::handle_request(request& req, response& res) const
{
    current_hold.reset();
    try {
        route_request(req, res);
        held_ = std::move(current_hold);
    } catch (const std::exception& e) {
        answer_failure(req, res, e.what());
    } catch (...) {
        answer_failure(req, res, "unknown exception");
    }
    current_hold.reset();
}

void handler::hold_answer(std::shared_ptr<held_answer> answer)
{
    current_hold = std::move(answer);
}

void handler::route_request(request& req, response& res) const
{
    if (header_value(req, beast_http::field::content_type).empty()) {
        req.set(beast_http::field::content_type, "text/plain");
    }
    res.set(beast_http::field::server, description_->name + "/" + description_->version);

    if (is_static_file_request(req)) {
        serve_static_file(req, res);
        return;
    }

    const std::string target(req.target());
    const std::string path = target.substr(0, target.find('?'));

    std::vector<const route*> routes;
    for (const auto& candidate : description_->routes) {
        if (candidate.path == path) {
            routes.push_back(&candidate);
        }
    }
    if (routes.empty()) {
        return make_error_response(res, beast_http::status::not_found, "Target '" + path + "' not found");
    }

    std::vector<const endpoint*> endpoints;
    for (const auto* found : routes) {
        for (const auto& candidate : found->endpoints) {
            // An unknown method never equals a verb, whatever the table holds.
            if (req.method() != beast_http::verb::unknown && candidate.verb == req.method()) {
                endpoints.push_back(&candidate);
            }
        }
    }
    if (endpoints.empty()) {
        return make_error_response(res, beast_http::status::method_not_allowed,
                                   "Method '" + method_name(req) + "' not allowed");
    }

    const auto keep = [&endpoints](auto&& fits) {
        std::vector<const endpoint*> kept;
        for (const auto* candidate : endpoints) {
            if (fits(*candidate)) {
                kept.push_back(candidate);
            }
        }
        endpoints = std::move(kept);
    };

    const auto accept = header_value(req, beast_http::field::accept);
    keep([&](const endpoint& e) { return accepts_any(accept, e.produces); });
    if (endpoints.empty()) {
        return make_error_response(res, beast_http::status::not_acceptable,
                                   "Accept '" + accept + "' not acceptable");
    }

    const auto content_type = header_value(req, beast_http::field::content_type);
    keep([&](const endpoint& e) { return accepts_any(content_type, e.consumes); });
    if (endpoints.empty()) {
        return make_error_response(res, beast_http::status::unsupported_media_type,
                                   "Content Type '" + content_type + "' not supported");
    }

    if (endpoints.size() > 1) {
        return make_error_response(res, beast_http::status::internal_server_error, "Ambiguous endpoint definition");
    }
    endpoints.front()->function(req, res);
}

void handler::answer_failure(const request& req, response& res, const char* what) const
{
    const std::string target(req.target());
    BOOST_LOG_TRIVIAL(error) << "[rest_router] " << logging::escaped(method_name(req)) << " "
                             << logging::escaped(target.substr(0, target.find('?'))) << ": "
                             << logging::escaped(what);
    // Whatever the endpoint had put into the answer is dropped.
    response fresh(beast_http::status::internal_server_error, res.version());
    fresh.keep_alive(res.keep_alive());
    fresh.set(beast_http::field::server, description_->name + "/" + description_->version);
    res = std::move(fresh);
    make_error_response(res, beast_http::status::internal_server_error, "Internal server error");
}

void handler::make_error_response(response& res, beast_http::status status, const std::string& message) const
{
    res.set(beast_http::field::content_type, "text/plain");
    res.result(status);
    res.body() = message + "\n";
}

bool handler::accepts(const std::string& value, const std::string& media_type) const
{
    return value.find(media_type) != std::string::npos || value.find("*/*") != std::string::npos;
}

bool handler::accepts_any(const std::string& value, const std::vector<std::string>& media_types) const
{
    for (const auto& media_type : media_types) {
        if (accepts(value, media_type)) {
            return true;
        }
    }
    return false;
}

std::string handler::method_name(const request& req)
{
    if (req.method() == beast_http::verb::unknown) {
        return std::string(req.method_string());
    }
    return std::string(beast_http::to_string(req.method()));
}

} // namespace orvi::connection::http::rest::endpoint
