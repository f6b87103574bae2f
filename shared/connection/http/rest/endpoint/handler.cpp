/*
 * Dispatches a REST request to one endpoint of an api_description by path, method, Accept and
 * Content-Type, and writes a plain-text error answer when no single endpoint fits. handle_request
 * wraps route_request and turns any exception into a 500 through answer_failure. During its run an
 * endpoint can call hold_answer to place an object in a thread-local slot. handle_request moves
 * that object into held_ only when routing returns without an exception.
 */
#include "shared/connection/http/rest/endpoint/handler.hpp"

#include <cstddef>
#include <exception>
#include <string>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/log/trivial.hpp>

#include "shared/logging/quoted.hpp"

namespace orvi::connection::http::rest::endpoint {

namespace beast_http = boost::beast::http;

namespace {

// The answer held by the endpoint that runs on this thread.
thread_local std::shared_ptr<held_answer> current_hold;

} // namespace

handler::handler(const api_description& description)
    : description_([&description] {
        // Copies the description so server can be filled in once; the copy is const from then on.
        auto taken = std::make_shared<api_description>(description);
        taken->server = taken->name + "/" + taken->version;
        return taken;
    }())
{
}

// The shared description is used as given. Its server may be empty, and set_server_header then
// builds the value on each call.
handler::handler(std::shared_ptr<const api_description> description)
    : description_(std::move(description))
{
}

handler::~handler() = default;

void handler::handle_request(request& req, response& res) const
{
    // Cleared first so a hold left by an earlier request on this thread cannot be taken for this
    // one.
    current_hold.reset();
    try {
        route_request(req, res);
        // Reached only on success. After an exception held_ keeps its previous value, and the new
        // hold is dropped below.
        held_ = std::move(current_hold);
    } catch (const std::exception& e) {
        answer_failure(req, res, e.what());
    } catch (...) {
        answer_failure(req, res, "unknown exception");
    }
    // Keeps the thread from holding the object until its next request.
    current_hold.reset();
}

void handler::hold_answer(std::shared_ptr<held_answer> answer)
{
    current_hold = std::move(answer);
}

void handler::set_server_header(response& res) const
{
    if (description_->server.empty()) {
        res.set(beast_http::field::server, description_->name + "/" + description_->version);
    } else {
        res.set(beast_http::field::server, description_->server);
    }
}

void handler::route_request(request& req, response& res) const
{
    // The request is changed here, so endpoints also see "text/plain", and the Content-Type
    // matching below never gets an empty value.
    if (header_value(req, beast_http::field::content_type).empty()) {
        req.set(beast_http::field::content_type, "text/plain");
    }
    set_server_header(res);

    // Static files skip the table and the Accept and Content-Type checks, but they do get the
    // Server header.
    if (is_static_file_request(req)) {
        serve_static_file(req, res);
        return;
    }

    const auto target = req.target();
    // "/items?x=1" gives "/items"; with no '?' the whole target is kept.
    const auto path = target.substr(0, target.find('?'));
    const auto accept = header_value(req, beast_http::field::accept);
    const auto content_type = header_value(req, beast_http::field::content_type);

    // One pass over the table; each count is of the endpoints that passed
    // every check before it, so the first check that none passes answers.
    bool path_found = false;
    std::size_t verb_fits = 0;
    std::size_t accept_fits = 0;
    std::size_t type_fits = 0;
    const endpoint* chosen = nullptr;
    // Routes that share a path are all scanned, and their endpoints are counted together.
    for (const auto& candidate : description_->routes) {
        if (candidate.path != path) {
            continue;
        }
        path_found = true;
        for (const auto& e : candidate.endpoints) {
            // An unknown method never equals a verb, whatever the table holds.
            if (req.method() == beast_http::verb::unknown || e.verb != req.method()) {
                continue;
            }
            ++verb_fits;
            if (!accepts_any(accept, e.produces)) {
                continue;
            }
            ++accept_fits;
            // chosen ends up as the last fitting endpoint; it is used only when exactly one fits.
            // An endpoint with an empty consumes list never fits.
            if (accepts_any(content_type, e.consumes)) {
                ++type_fits;
                chosen = &e;
            }
        }
    }
    // The checks run in order, so a request with a wrong path, method and Accept at once gets 404.
    if (!path_found) {
        return make_error_response(res, beast_http::status::not_found,
                                   "Target '" + std::string(path) + "' not found");
    }
    if (verb_fits == 0) {
        return make_error_response(res, beast_http::status::method_not_allowed,
                                   "Method '" + method_name(req) + "' not allowed");
    }
    if (accept_fits == 0) {
        return make_error_response(res, beast_http::status::not_acceptable,
                                   "Accept '" + accept + "' not acceptable");
    }
    if (type_fits == 0) {
        return make_error_response(res, beast_http::status::unsupported_media_type,
                                   "Content Type '" + content_type + "' not supported");
    }
    // Two endpoints that fit the same request are a fault in the table, answered with 500 rather
    // than a guess between them.
    if (type_fits > 1) {
        return make_error_response(res, beast_http::status::internal_server_error, "Ambiguous endpoint definition");
    }
    // Anything the endpoint throws is caught in handle_request.
    chosen->function(req, res);
}

void handler::answer_failure(const request& req, response& res, const char* what) const
{
    const std::string target(req.target());
    BOOST_LOG_TRIVIAL(error) << "[rest_router] " << logging::quoted(method_name(req)) << " "
                             << logging::quoted(target.substr(0, target.find('?'))) << ": "
                             << logging::quoted(what);
    // Whatever the endpoint had put into the answer is dropped.
    response fresh(beast_http::status::internal_server_error, res.version());
    fresh.keep_alive(res.keep_alive());
    res = std::move(fresh);
    // The fresh response lost the Server header set during routing.
    set_server_header(res);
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
    // A method Beast does not know, such as "FOO", keeps its text as sent; to_string of an unknown
    // verb would not give it back.
    if (req.method() == beast_http::verb::unknown) {
        return std::string(req.method_string());
    }
    return std::string(beast_http::to_string(req.method()));
}

} // namespace orvi::connection::http::rest::endpoint
