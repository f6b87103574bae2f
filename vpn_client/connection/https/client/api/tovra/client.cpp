/*
 * Drives the first-generation cloud API over the shared HTTPS client: discovery first, then agent
 * information and OpenVPN configuration requests whose links come from the stored discovery
 * document. Each get_ method emits its pending signal on the caller's thread, checks its inputs
 * and hands the message to send_request; an on_ handler on the worker then emits one success or
 * failure. discovery_ is shared between threads, written by on_discovery and read by resolve,
 * always under discovery_mutex_.
 */
#include "vpn_client/connection/https/client/api/tovra/client.hpp"

#include <boost/log/trivial.hpp>

#include "vpn_client/connection/https/client/api/guarded.hpp"
#include "vpn_client/connection/https/client/api/response_check.hpp"
#include "vpn_client/connection/https/client/api/send_request.hpp"
#include "vpn_client/connection/https/client/api/tovra/sector_table.hpp"

namespace velmo::connection::https::client::api::tovra {

namespace http = boost::beast::http;
using orvi::connection::http::url;
using orvi::connection::http::rest::discovery;
using velmo::status::code;

namespace {

constexpr const char* tag = "[client_https_tovra] ";
constexpr const char* unexpected = "unexpected Tovra response (";
const api_fields fields{"Tovra-Version", "Tovra-Application", "Tovra-Company"};
// Appended to the resolved agent path to ask for just the agent, company, VPN address and router
// routes; a path /agents/X becomes /agents/X?fields=deviceId,...
const std::string agent_field_list =
    "?fields=deviceId,name,company.publicId,company.name,activeVpnSession.vpnAddress,"
    "config.routerLan.network,config.routerLan.netMask,config.routerAddSubnets.networkAddress,"
    "config.routerAddSubnets.networkMask";

// Every slot after the first reports discovery_no_json_object, so observers cannot tell those
// discovery failures apart.
const failure_codes discovery_codes{code::discovery_unexpected_response, code::discovery_no_json_object,
                                    code::discovery_no_json_object, code::discovery_no_json_object};
const failure_codes agent_codes{code::agent_information_unexpected_response, code::agent_information_no_json_object,
                                code::agent_information_invalid_json_object,
                                code::agent_information_unexpected_fields};
const failure_codes configuration_codes{
    code::openvpn_configuration_unexpected_response, code::openvpn_configuration_already_connected,
    code::openvpn_configuration_invalid_json_object, code::openvpn_configuration_unexpected_fields};

} // namespace

// require_sector throws for an unknown key, so no client exists without a sector from the Tovra
// table.
client::client(const std::string& sector_key)
    : orvi::connection::https::client::client<api::session>("VPN Client", ORVI_VERSION),
      sector_(require_sector(find_sector(sector_key), sector_key))
{
}

client::~client()
{
    // A handler still running on the worker uses the members of this class:
    // the worker ends before any of them is destroyed.
    stop();
    BOOST_LOG_TRIVIAL(trace) << tag << "~client";
}

// Whatever resolve_link throws becomes a default url, so callers only test valid() and a failed
// lookup ends in their no-link failure, not in an exception on the caller's thread.
url client::resolve(const std::string& rel, const std::map<std::string, std::string>& parameters)
{
    try {
        std::lock_guard<std::mutex> lock(discovery_mutex_);
        return discovery_.resolve_link(rel, parameters);
    } catch (const std::exception&) {
        return url();
    }
}

void client::get_discovery()
{
    // Pending goes out on the caller's thread; success or failure follows through on_discovery or
    // through the failure callback.
    emit<client_signal::discovery_pending>();
    request_message message;
    message.method(http::verb::get);
    // HTTP/1.1 GET of the sector's endpoint itself, with no token.
    message.version(11);
    send_request(
        *this, tag, fields, sector_, sector_.endpoint, message,
        [this](response_message response) { on_discovery(response); },
        [this] { emit<client_signal::discovery_failure>(discovery_codes.unexpected); });
}

void client::get_agent_information(const std::string& token, const std::string& agent_id,
                                   const std::string& company_id)
{
    emit<client_signal::agent_information_pending>();
    // Values checked with true are the ones placed into the resolved link; any failed check emits
    // the unexpected-response code and nothing is sent.
    if (!values_fit(tag, "agent information",
                    {{"token", token, false}, {"company id", company_id, false}, {"agent id", agent_id, true}})) {
        emit<client_signal::agent_information_failure>(agent_codes.unexpected);
        return;
    }
    // A link that resolve could not build leaves target invalid and ends the request with the
    // no-agent-link code.
    url target = resolve("Agent", {{"publicId", agent_id}});
    if (!target.valid()) {
        emit<client_signal::agent_information_failure>(code::agent_information_no_agent_link);
        return;
    }
    target.path += agent_field_list;
    auto message = authorized_request(http::verb::get, fields, token, company_id);
    send_request(
        *this, tag, fields, sector_, target, message,
        [this](response_message response) { on_agent_information(response); },
        [this] { emit<client_signal::agent_information_failure>(agent_codes.unexpected); });
}

void client::get_openvpn_configuration(const std::string& token, const std::string& agent_id,
                                       const std::string& company_id, const std::string& config_type,
                                       const std::string& protocol, const std::string& network_layer)
{
    emit<client_signal::openvpn_configuration_pending>();
    if (!values_fit(tag, "openvpn configuration",
                    {{"token", token, false},
                     {"company id", company_id, false},
                     {"agent id", agent_id, true},
                     {"configuration type", config_type, true}})) {
        emit<client_signal::openvpn_configuration_failure>(configuration_codes.unexpected);
        return;
    }
    // publicId is the literal "me"; the agent id and configuration type fill the other parameters.
    const url target =
        resolve("UserConfiguration", {{"publicId", "me"}, {"configType", config_type}, {"agentId", agent_id}});
    if (!target.valid()) {
        emit<client_signal::openvpn_configuration_failure>(code::openvpn_configuration_no_user_configuration_link);
        return;
    }
    auto message = authorized_request(http::verb::post, fields, token, company_id);
    // The POST body is a JSON object of the protocol and the network layer.
    boost::property_tree::ptree body;
    body.put("protocol", protocol);
    body.put("networkLayer", network_layer);
    set_json_body(message, body);
    send_request(
        *this, tag, fields, sector_, target, message,
        [this](response_message response) { on_openvpn_configuration(response); },
        [this] { emit<client_signal::openvpn_configuration_failure>(configuration_codes.unexpected); });
}

// The document read from the "links" member is stored before discovery_success goes out, so a slot
// may ask for agent information at once.
void client::on_discovery(const response_message& response)
{
    guarded(tag, "discovery", [&] {
        auto outcome = read_discovery(response, tag, unexpected, "links", discovery_codes);
        if (const auto* failure = std::get_if<code>(&outcome)) {
            emit<client_signal::discovery_failure>(*failure);
            return;
        }
        const auto& document = std::get<discovery>(outcome);
        {
            std::lock_guard<std::mutex> lock(discovery_mutex_);
            discovery_ = document;
        }
        emit<client_signal::discovery_success>(document);
    });
}

void client::on_agent_information(const response_message& response)
{
    guarded(tag, "agent information", [&] {
        // read_record returns either a failure code or the record the lambda parsed.
        auto outcome = read_record<agent_information>(response, tag, unexpected, agent_codes,
                                                      [](const auto& tree, auto& error) {
                                                          return parse_agent_information(tree, error);
                                                      });
        if (const auto* failure = std::get_if<code>(&outcome)) {
            emit<client_signal::agent_information_failure>(*failure);
            return;
        }
        emit<client_signal::agent_information_success>(std::get<agent_information>(outcome));
    });
}

void client::on_openvpn_configuration(const response_message& response)
{
    guarded(tag, "openvpn configuration", [&] {
        // The body is not parsed: once check_response accepts it with the OpenVPN profile content
        // type, the text itself is the success payload.
        if (const auto failure =
                check_response(response, tag, unexpected, "application/x-openvpn-profile", configuration_codes)) {
            emit<client_signal::openvpn_configuration_failure>(*failure);
            return;
        }
        emit<client_signal::openvpn_configuration_success>(response.body());
    });
}

} // namespace velmo::connection::https::client::api::tovra
