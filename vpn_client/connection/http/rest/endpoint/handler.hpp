#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/filesystem/path.hpp>

#include "shared/connection/http/rest/discovery.hpp"
#include "shared/connection/http/rest/endpoint/handler.hpp"

namespace velmo::connection::http::rest::endpoint {

using orvi::connection::http::rest::endpoint::request;
using orvi::connection::http::rest::endpoint::response;

// The VPN client's REST API over plain HTTP: its route table with the
// endpoint handlers and their CORS headers, the web UI files and the
// discovery document. A request whose Origin is not an allowed origin is
// refused with 403 before anything else.
class handler : public orvi::connection::http::rest::endpoint::handler {
public:
    handler();
    ~handler() override;
    // The route table's functions call the object that built them: one
    // process-wide prototype per class, whose table every handler of the
    // class shares. Handlers hold nothing else, so calling the prototype is
    // calling the handler.
    handler(const handler&) = delete;
    handler& operator=(const handler&) = delete;

    void handle_request(request& req, response& res) const override;
    // The largest body the request's endpoint takes (body_limit.hpp); the
    // session answers 413 to a longer one without reading it.
    static std::uint64_t body_limit(const boost::beast::http::request_header<>& header);

    bool is_static_file_request(const request& req) const override;
    void serve_static_file(const request& req, response& res) const override;
    // One link per endpoint of the route table, then the status WebSocket.
    virtual orvi::connection::http::rest::discovery make_discovery(const std::string& host) const;

    // Pre-flight (OPTIONS) answers.
    void preflight_discovery(const request& req, response& res) const;
    void preflight_connect(const request& req, response& res) const;
    void preflight_disconnect(const request& req, response& res) const;
    void preflight_controller_closed(const request& req, response& res) const;
    void preflight_status(const request& req, response& res) const;
    void preflight_configuration(const request& req, response& res) const;
    void preflight_configuration_reset(const request& req, response& res) const;

    void handle_discovery(const request& req, response& res) const;
    // Hands the request to the controller and answers at once; 400 for a bad
    // header or body, which starts nothing.
    void handle_connect(const request& req, response& res) const;
    // Asks the controller to disconnect; the answer is held until it has, or
    // for 500 ms, and goes at once when the status is idle.
    void handle_disconnect(const request& req, response& res) const;
    void handle_controller_closed(const request& req, response& res) const;
    void handle_status(const request& req, response& res) const;
    void handle_get_configuration(const request& req, response& res) const;
    void handle_patch_configuration(const request& req, response& res) const;
    void handle_configuration_reset(const request& req, response& res) const;

    // Folder that holds "webui": the executable's folder unless a test moved it.
    static boost::filesystem::path static_root();
    static void set_static_root(const boost::filesystem::path& folder);

    static constexpr const char* default_sector = "5d7c0b3f6e1a";
    static constexpr int disconnect_wait_ms = 500;

protected:
    using api_description = orvi::connection::http::rest::endpoint::api_description;
    struct prototype {};
    // Builds the route table around this object.
    explicit handler(prototype);
    explicit handler(std::shared_ptr<const api_description> table);

    // The table of the prototype of class Handler, built on first use.
    template <typename Handler>
    static std::shared_ptr<const api_description> shared_table()
    {
        static const Handler builder{prototype{}};
        return builder.shared_description();
    }

    orvi::connection::http::rest::discovery build_discovery(const std::string& web_scheme,
                                                            const std::string& socket_scheme,
                                                            const std::string& host) const;
};

} // namespace velmo::connection::http::rest::endpoint
