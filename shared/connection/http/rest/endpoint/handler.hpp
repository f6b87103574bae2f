#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/status.hpp>

#include "shared/connection/http/rest/endpoint/api_description.hpp"
#include "shared/connection/http/rest/endpoint/held_answer.hpp"
#include "shared/connection/http/rest/endpoint/ihandler.hpp"

namespace orvi::connection::http::rest::endpoint {

// The generic router. handle_request stamps the Server header, offers the
// request to the static-file hooks, and otherwise picks the one endpoint
// whose path, verb, Accept and Content-Type fit; when none or several fit it
// answers a plain-text error (404, 405, 406, 415, 500). An exception thrown
// by an endpoint or a hook becomes a 500 answer of the same form. An
// endpoint that must wait for an event before its answer goes holds the
// answer (hold_answer) instead of waiting; held() gives it to the session.
class handler : public ihandler {
public:
    // Keeps a copy of the description.
    explicit handler(const api_description& description);

    void handle_request(request& req, response& res) const override;
    ~handler() override;

    // Content-Type "text/plain", the status, and the message plus "\n" as body.
    virtual void make_error_response(response& res, boost::beast::http::status status,
                                     const std::string& message) const;
    // True when value contains media_type, or "*/*".
    virtual bool accepts(const std::string& value, const std::string& media_type) const;
    virtual bool accepts_any(const std::string& value, const std::vector<std::string>& media_types) const;
    virtual bool is_static_file_request(const request& req) const = 0;
    virtual void serve_static_file(const request& req, response& res) const = 0;

    const api_description& description() const { return *description_; }
    // The Server header: the API's name and version.
    void set_server_header(response& res) const;

    // The answer of the last handle_request when its endpoint held it; empty otherwise.
    std::shared_ptr<held_answer> held() const { return held_; }

    // The body of the last handle_request's answer when it is shared (a
    // file's bytes, held once by every answer that sends them) instead of
    // being in the answer; empty otherwise.
    std::shared_ptr<const std::string> shared_body() const { return shared_body_; }

    // Standard name of a method the HTTP library knows, else its text as sent.
    static std::string method_name(const request& req);
    // Value of the first field of that name; empty when there is none.
    template <typename Field>
    static std::string header_value(const request& req, Field field)
    {
        const auto found = req.find(field);
        return found == req.end() ? std::string() : std::string(found->value());
    }

protected:
    // Shares a description that never changes (no copy per handler).
    explicit handler(std::shared_ptr<const api_description> description);
    const std::shared_ptr<const api_description>& shared_description() const { return description_; }

    // The router's steps after the Server header; errors answered in place.
    void route_request(request& req, response& res) const;
    // The answer to an exception that escaped an endpoint or a hook.
    void answer_failure(const request& req, response& res, const char* what) const;

    // For an endpoint: the answer it made goes when answer is released, or
    // after its limit. Endpoints run on the shared table's object, so the
    // answer reaches this request's handler through the calling thread.
    static void hold_answer(std::shared_ptr<held_answer> answer);

    // For a hook: the answer's body, shared; its Content-Length is the
    // hook's to set.
    void share_body(std::shared_ptr<const std::string> body) const { shared_body_ = std::move(body); }

private:
    std::shared_ptr<const api_description> description_;
    mutable std::shared_ptr<held_answer> held_;
    mutable std::shared_ptr<const std::string> shared_body_;
};

} // namespace orvi::connection::http::rest::endpoint
