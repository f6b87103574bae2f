#include "vpn_client/connection/http/rest/endpoint/handler.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/log/trivial.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/signals2/connection.hpp>

#include "shared/auxiliary/nesting_depth.hpp"
#include "shared/auxiliary/ptree_text.hpp"
#include "shared/logging/escaped.hpp"
#include "shared/logging/quoted.hpp"
#include "shared/platform/environment.hpp"
#include "vpn_client/configuration/configuration.hpp"
#include "vpn_client/controller/controller.hpp"
#include "vpn_client/connection/http/rest/endpoint/body_limit.hpp"
#include "vpn_client/connection/http/rest/endpoint/static_files.hpp"
#include "vpn_client/connection/http/rest/origin.hpp"
#include "vpn_client/status/status.hpp"

namespace velmo::connection::http::rest::endpoint {

namespace {

namespace beast_http = boost::beast::http;
using field = beast_http::field;
using verb = beast_http::verb;
using orvi::connection::http::rest::endpoint::api_description;
using orvi::connection::http::rest::endpoint::route;

constexpr const char* allow_headers_long =
    "Origin, Content-Type, Accept, Velmo-Controller-Identifier, VPN-Client-Controller-Identifier, "
    "Pellanor-Access-Token, Api-Sector, Api-Access-Token, Api-Version";
constexpr const char* allow_headers_short =
    "Origin, Content-Type, Accept, Velmo-Controller-Identifier, VPN-Client-Controller-Identifier";

void allow_origin(response& res)
{
    res.set(field::access_control_allow_origin, "*");
}

void allow_private_network(response& res)
{
    res.set("Access-Control-Allow-Private-Network", "true");
}

void expose_server(response& res)
{
    res.set(field::access_control_expose_headers, "Server");
}

void no_store(response& res)
{
    res.set(field::cache_control, "no-store");
}

void allow_methods(response& res, const char* methods)
{
    res.set(field::access_control_allow_methods, methods);
}

void allow_headers(response& res, const char* headers)
{
    res.set(field::access_control_allow_headers, headers);
}

// The web UI runs only what it is served here, and no other site may show it
// in a frame. Vue's full build compiles the page's templates when it loads
// (new Function): 'unsafe-eval', and no more.
void guard_page(response& res)
{
    res.set("Content-Security-Policy", "default-src 'self'; script-src 'self' 'unsafe-eval'; object-src 'none'; "
                                       "base-uri 'none'; frame-ancestors 'none'");
    res.set(field::x_frame_options, "DENY");
}

// Content-Type of a pre-flight answer: the request's Accept value as received.
void echo_accept(const request& req, response& res)
{
    res.set(field::content_type, handler::header_value(req, field::accept));
    res.result(beast_http::status::ok);
}

// allow-origin, expose-server and no-store, then Content-Type and 200.
void plain_answer(response& res, const char* content_type)
{
    allow_origin(res);
    expose_server(res);
    no_store(res);
    res.set(field::content_type, content_type);
    res.result(beast_http::status::ok);
}

std::mutex static_root_mutex;
std::optional<boost::filesystem::path> static_root_override;

} // namespace

handler::handler()
    : handler(shared_table<handler>())
{
}

handler::handler(std::shared_ptr<const api_description> table)
    : orvi::connection::http::rest::endpoint::handler(std::move(table))
{
}

handler::handler(prototype)
    : orvi::connection::http::rest::endpoint::handler([this] {
        using member = void (handler::*)(const request&, response&) const;
        const auto call = [this](member m) {
            return [this, m](const request& req, response& res) { (this->*m)(req, res); };
        };
        const std::vector<std::string> text{"text/plain"};
        const std::vector<std::string> json{"application/json"};
        const std::vector<std::string> any{"*/*", ""};
        api_description description;
        description.name = "VPN Client";
        description.version = "1.4.4";
        description.host = "localhost:9250";
        description.routes = {
            {"/",
             {{verb::options, "Discovery", "Pre-flight request handler for discovery", "", text, any,
               call(&handler::preflight_discovery)},
              {verb::get, "Discovery", "Retrieve the VPN Client REST API discovery document", "", text,
               {"application/json", "application/xml"}, call(&handler::handle_discovery)}}},
            {"/connect",
             {{verb::options, "Connect", "Pre-flight request handler for connect", "", text, any,
               call(&handler::preflight_connect)},
              {verb::post, "Connect", "Connect to an agent", "", json, json, call(&handler::handle_connect)}}},
            {"/disconnect",
             {{verb::options, "Disconnect", "Pre-flight request handler for disconnect", "", text, any,
               call(&handler::preflight_disconnect)},
              {verb::post, "Disconnect", "Disconnect from an agent", "", text, json,
               call(&handler::handle_disconnect)}}},
            {"/controller/closed",
             {{verb::options, "ControllerClosed", "Pre-flight request handler for controller/closed", "", text, any,
               call(&handler::preflight_controller_closed)},
              {verb::post, "ControllerClosed", "Controller has been closed", "", json, json,
               call(&handler::handle_controller_closed)}}},
            {"/status",
             {{verb::options, "Status", "Pre-flight request handler for status", "", text, any,
               call(&handler::preflight_status)},
              {verb::get, "Status", "Retrieve the VPN Client status document", "", text, json,
               call(&handler::handle_status)}}},
            {"/configuration",
             {{verb::options, "Configuration", "Pre-flight request handler for configuration", "", text, any,
               call(&handler::preflight_configuration)},
              {verb::get, "Configuration", "Retrieve the current VPN Client configuration", "", text, json,
               call(&handler::handle_get_configuration)},
              {verb::patch, "Configuration", "Update the VPN Client configuration", "",
               {"application/x-www-form-urlencoded"}, {"text/plain"}, call(&handler::handle_patch_configuration)}}},
            {"/configuration/reset",
             {{verb::options, "ConfigurationReset", "Pre-flight request handler for configuration/reset", "", text,
               any, call(&handler::preflight_configuration_reset)},
              {verb::post, "ConfigurationReset", "Reset the VPN Client configuration", "", text, json,
               call(&handler::handle_configuration_reset)}}},
        };
        return description;
    }())
{
}

handler::~handler() = default;

void handler::handle_request(request& req, response& res) const
{
    if (!rest::is_allowed_request(req)) {
        if (header_value(req, field::content_type).empty()) {
            req.set(field::content_type, "text/plain");
        }
        set_server_header(res);
        return make_error_response(res, beast_http::status::forbidden,
                                   "Origin '" + rest::origin_of(req).value_or("") + "' not allowed");
    }
    orvi::connection::http::rest::endpoint::handler::handle_request(req, res);
}

std::uint64_t handler::body_limit(const boost::beast::http::request_header<>& header)
{
    const auto target = header.target();
    return endpoint::body_limit(header.method(), std::string_view(target.data(), target.size()));
}

// Pre-flight answers.

void handler::preflight_discovery(const request&, response& res) const
{
    allow_origin(res);
    allow_private_network(res);
    allow_methods(res, "GET");
}

void handler::preflight_connect(const request& req, response& res) const
{
    allow_origin(res);
    allow_private_network(res);
    expose_server(res);
    allow_headers(res, allow_headers_long);
    no_store(res);
    echo_accept(req, res);
}

void handler::preflight_disconnect(const request&, response& res) const
{
    allow_origin(res);
    allow_private_network(res);
}

void handler::preflight_controller_closed(const request& req, response& res) const
{
    allow_origin(res);
    allow_private_network(res);
    expose_server(res);
    allow_headers(res, allow_headers_short);
    no_store(res);
    echo_accept(req, res);
}

void handler::preflight_status(const request&, response& res) const
{
    allow_origin(res);
    allow_private_network(res);
    allow_methods(res, "GET");
}

void handler::preflight_configuration(const request& req, response& res) const
{
    allow_origin(res);
    allow_private_network(res);
    allow_methods(res, "GET, PATCH");
    expose_server(res);
    no_store(res);
    echo_accept(req, res);
}

void handler::preflight_configuration_reset(const request& req, response& res) const
{
    allow_origin(res);
    allow_private_network(res);
    allow_methods(res, "POST");
    expose_server(res);
    no_store(res);
    echo_accept(req, res);
}

// Endpoints.

void handler::handle_discovery(const request& req, response& res) const
{
    const auto document = make_discovery(header_value(req, field::host));
    if (accepts(header_value(req, field::accept), "application/json")) {
        plain_answer(res, "application/json");
        res.body() = document.to_json(false);
    } else {
        plain_answer(res, "application/xml");
        res.body() = document.to_xml();
    }
}

void handler::handle_connect(const request& req, response& res) const
{
    auto& vpn_controller = velmo::controller::controller::instance();
    // The message is both the log text and the answer; a body quoted in it is
    // logged as its start and its length.
    const auto refuse = [this, &res](const std::string& message, const std::string& body = std::string()) {
        BOOST_LOG_TRIVIAL(debug) << "[rest_endpoint_handler] " << orvi::logging::escaped(message)
                                 << orvi::logging::quoted(body);
        make_error_response(res, beast_http::status::bad_request, message + body);
    };
    const auto first_of = [&req](const char* name, const char* fallback) {
        auto value = header_value(req, name);
        if (value.empty() && fallback != nullptr) {
            value = header_value(req, fallback);
        }
        return value;
    };

    const auto token = first_of("Api-Access-Token", "Pellanor-Access-Token");
    if (token.empty()) {
        return refuse("Missing header 'Api-Access-Token'");
    }
    if (token.size() != 32) {
        return refuse("'Api-Access-Token' should be exactly 32 characters and should not include `Bearer `");
    }
    auto sector = first_of("Api-Sector", nullptr);
    if (sector.empty()) {
        sector = default_sector;
    }
    auto api_version = first_of("Api-Version", nullptr);
    if (api_version.empty()) {
        api_version = "1";
    }
    const auto controller_id = first_of("VPN-Client-Controller-Identifier", "Velmo-Controller-Identifier");
    if (controller_id.empty()) {
        return refuse("Missing header 'VPN-Client-Controller-Identifier'");
    }

    boost::property_tree::ptree body;
    try {
        orvi::auxiliary::ptree_from_json(req.body()).swap(body);
    } catch (const orvi::auxiliary::too_deep& e) {
        return refuse(e.what());
    } catch (const std::exception&) {
        return refuse("Malformed JSON request body: ", req.body());
    }
    std::string agent_id;
    std::string company_id;
    try {
        agent_id = body.get<std::string>("agentId");
        company_id = body.get<std::string>("companyId");
    } catch (const std::exception&) {
        return refuse("Invalid JSON request body: missing 'agentId' or 'companyId': ", req.body());
    }

    vpn_controller.connect(token, sector, api_version, controller_id, agent_id, company_id);

    allow_origin(res);
    expose_server(res);
    allow_headers(res, allow_headers_long);
    no_store(res);
    res.set(field::content_type, "application/json");
    res.result(beast_http::status::ok);
}

void handler::handle_disconnect(const request&, response& res) const
{
    auto& vpn_controller = velmo::controller::controller::instance();
    // Subscribed before the disconnect is asked for, so its signal is not missed.
    const auto answer = std::make_shared<orvi::connection::http::rest::endpoint::held_answer>(
        std::chrono::milliseconds(disconnect_wait_ms));
    answer->keep(vpn_controller.connect<velmo::controller::controller_signal::disconnected>(answer->releaser()));
    vpn_controller.disconnect();
    plain_answer(res, "application/json");
    // Nothing connected or connecting (a connect not started yet was dropped
    // just now): no disconnected signal will come, the answer goes at once.
    if (status::status::instance().is_idle()) {
        return;
    }
    hold_answer(answer);
}

void handler::handle_controller_closed(const request&, response& res) const
{
    allow_origin(res);
    expose_server(res);
    allow_headers(res, allow_headers_short);
    no_store(res);
    res.set(field::content_type, "application/json");
    res.result(beast_http::status::ok);
}

void handler::handle_status(const request&, response& res) const
{
    plain_answer(res, "application/json");
    res.body() = status::status::instance().to_json();
}

void handler::handle_get_configuration(const request&, response& res) const
{
    plain_answer(res, "application/json");
    res.body() = orvi::auxiliary::ptree_to_json(configuration::configuration::instance().masked(), false);
}

void handler::handle_patch_configuration(const request& req, response& res) const
{
    try {
        orvi::auxiliary::require_json_nesting(req.body());
    } catch (const orvi::auxiliary::too_deep& e) {
        BOOST_LOG_TRIVIAL(debug) << "[rest_endpoint_handler] configuration: " << e.what();
        plain_answer(res, "text/plain");
        res.body() = std::string(e.what()) + "\n";
        res.result(beast_http::status::bad_request);
        return;
    }
    std::string refusal;
    std::string not_stored;
    const bool changed = configuration::configuration::instance().reload(req.body(), &refusal, &not_stored);
    plain_answer(res, "text/plain");
    // Answered as the other errors are, and readable by the pages allowed.
    if (!not_stored.empty()) {
        return make_error_response(res, beast_http::status::internal_server_error,
                                   "Configuration not saved: " + not_stored);
    }
    if (!refusal.empty()) {
        res.body() = refusal + "\n";
    }
    res.result(changed ? beast_http::status::ok : beast_http::status::bad_request);
}

void handler::handle_configuration_reset(const request&, response& res) const
{
    auto& settings = configuration::configuration::instance();
    std::string failure;
    if (!settings.load_default(&failure)) {
        plain_answer(res, "text/plain");
        return make_error_response(res, beast_http::status::internal_server_error,
                                   "Configuration not reset: " + failure);
    }
    plain_answer(res, "application/json");
    res.body() = orvi::auxiliary::ptree_to_json(settings.masked(), false);
}

// Discovery document and static files.

orvi::connection::http::rest::discovery handler::make_discovery(const std::string& host) const
{
    return build_discovery("http", "ws", host);
}

orvi::connection::http::rest::discovery handler::build_discovery(const std::string& web_scheme,
                                                                 const std::string& socket_scheme,
                                                                 const std::string& host) const
{
    orvi::connection::http::rest::discovery document;
    for (const route& r : description().routes) {
        for (const auto& e : r.endpoints) {
            document.add_link(web_scheme, host, r.path, e.name);
        }
    }
    document.add_link(socket_scheme, host, "/", "StatusWebSocket");
    return document;
}

bool handler::is_static_file_request(const request& req) const
{
    const std::string target(req.target());
    if (target.find("./") != std::string::npos || req.method() != verb::get) {
        return false;
    }
    if (target == "/") {
        const auto accept = header_value(req, field::accept);
        return accept != "application/json" && accept != "application/xml";
    }
    return target.compare(0, 6, "/webui") == 0;
}

void handler::serve_static_file(const request& req, response& res) const
{
    const std::string target(req.target());
    if (!is_static_file(target)) {
        return make_error_response(res, beast_http::status::not_found, "File '" + target + "' not found");
    }
    const auto file = static_file_path(static_root(), target);
    auto content = read_static_file(file);
    // A listed file that is missing or unreadable is answered like an unlisted one.
    if (!content) {
        return make_error_response(res, beast_http::status::not_found, "File '" + target + "' not found");
    }
    const auto extension = file.extension().string();
    const auto type = media_type(extension);
    if (!type) {
        return make_error_response(res, beast_http::status::bad_request,
                                   "File extension '" + extension + "' not allowed");
    }
    // Switching chunked off drops Content-Length, so it comes first.
    res.chunked(false);
    res.set(field::content_type, *type);
    res.set(field::content_length, std::to_string(content->size()));
    guard_page(res);
    share_body(std::move(content));
}

boost::filesystem::path handler::static_root()
{
    {
        std::lock_guard<std::mutex> lock(static_root_mutex);
        if (static_root_override) {
            return *static_root_override;
        }
    }
    return orvi::platform::executable_directory();
}

void handler::set_static_root(const boost::filesystem::path& folder)
{
    std::lock_guard<std::mutex> lock(static_root_mutex);
    static_root_override = folder;
}

} // namespace velmo::connection::http::rest::endpoint
