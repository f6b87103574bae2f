/*
 * Drives the second-generation cloud API: discovery from the sector's endpoint, then a single POST
 * that sends the agent id and an RSA public key and gets back the OpenVPN configuration with the
 * agent and company details. Get methods emit pending on the caller's thread and hand the message
 * to send_request; the on_ handlers run on the worker and emit one success or failure. discovery_
 * is written by on_discovery and read by get_openvpn_configuration, always under discovery_mutex_.
 */
#include "vpn_client/connection/https/client/api/v2/client.hpp"

#include <boost/log/trivial.hpp>

#include "vpn_client/connection/https/client/api/guarded.hpp"
#include "vpn_client/connection/https/client/api/response_check.hpp"
#include "vpn_client/connection/https/client/api/send_request.hpp"
#include "vpn_client/connection/https/client/api/v2/sector_table.hpp"

namespace velmo::connection::https::client::api::v2 {

namespace http = boost::beast::http;
using orvi::connection::http::url;
using orvi::connection::http::rest::discovery;
using velmo::status::code;

namespace {

constexpr const char* tag = "[client_https_api_v2] ";
constexpr const char* unexpected = "unexpected API v2 response (";
const api_fields fields{"Api-Version", "Api-Application", "Api-Company"};
// Field selection appended to the link path, nested with parentheses; it asks for the agent, its
// session, router routes and the company that parse_vpn_config reads under data.
const std::string configuration_field_list =
    "?fields=agent(publicId,name,activeVpnSession(rscServer.name,vpnAddress),"
    "config(routerLan(network,netMask),routerAdditionalSubnets(networkAddress,networkMask))),"
    "company(publicId,name)";

// Past the unexpected-response slot, every discovery failure reports discovery_no_json_object.
const failure_codes discovery_codes{code::discovery_unexpected_response, code::discovery_no_json_object,
                                    code::discovery_no_json_object, code::discovery_no_json_object};
const failure_codes configuration_codes{
    code::openvpn_configuration_unexpected_response, code::openvpn_configuration_no_json_object,
    code::openvpn_configuration_invalid_json_object, code::openvpn_configuration_unexpected_fields};

} // namespace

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

void client::get_discovery()
{
    emit<client_signal::discovery_pending>();
    request_message message;
    message.method(http::verb::get);
    message.version(11);
    send_request(
        *this, tag, fields, sector_, sector_.endpoint, message,
        [this](response_message response) { on_discovery(response); },
        [this] { emit<client_signal::discovery_failure>(discovery_codes.unexpected); });
}

void client::get_openvpn_configuration(const std::string& token, const std::string& agent_id,
                                       const std::string& company_id, const std::string& network_layer,
                                       const std::string& transport_protocol, const std::string& rsa_public_key)
{
    emit<client_signal::openvpn_configuration_pending>();
    // The agent id goes into the body, where JSON escapes a blank.
    if (!values_fit(tag, "openvpn configuration",
                    {{"token", token, false}, {"company id", company_id, false}, {"agent id", agent_id, false}})) {
        emit<client_signal::openvpn_configuration_failure>(configuration_codes.unexpected);
        return;
    }
    url target;
    // Any exception from find_link leaves target default, so the request ends in the no-link
    // failure below rather than throwing on the caller's thread.
    try {
        // The lock keeps this read from overlapping on_discovery storing a new document on the
        // worker.
        std::lock_guard<std::mutex> lock(discovery_mutex_);
        target = discovery_.find_link("MyUserVpnConfigList");
    } catch (const std::exception&) {
        target = url();
    }
    if (!target.valid()) {
        emit<client_signal::openvpn_configuration_failure>(code::openvpn_configuration_no_user_configuration_link);
        return;
    }
    // The link takes no template parameters; only the field selection is appended to its path.
    target.path += configuration_field_list;
    auto message = authorized_request(http::verb::post, fields, token, company_id);
    boost::property_tree::ptree body;
    body.put("type", "openvpn");
    body.put("networkLayer", network_layer);
    body.put("transportProtocol", transport_protocol);
    // The dotted key nests the id, giving agent: {publicId: ...} in the JSON body.
    body.put("agent.publicId", agent_id);
    body.put("addRoutes", true);
    // The public key is sent as given; it is not one of the values checked above.
    body.put("rsaPubKey", rsa_public_key);
    set_json_body(message, body);
    send_request(
        *this, tag, fields, sector_, target, message,
        [this](response_message response) { on_openvpn_configuration(response); },
        [this] { emit<client_signal::openvpn_configuration_failure>(configuration_codes.unexpected); });
}

void client::on_discovery(const response_message& response)
{
    guarded(tag, "discovery", [&] {
        // The discovery links are read from the "data" member; the document is stored before
        // discovery_success so a slot may request the configuration at once.
        auto outcome = read_discovery(response, tag, unexpected, "data", discovery_codes);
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

void client::on_openvpn_configuration(const response_message& response)
{
    guarded(tag, "openvpn configuration", [&] {
        // read_record returns either a failure code or the parsed record; that record, with the
        // configuration text inside, is the success payload.
        auto outcome = read_record<vpn_config>(response, tag, unexpected, configuration_codes,
                                               [](const auto& tree, auto& error) {
                                                   return parse_vpn_config(tree, error);
                                               });
        if (const auto* failure = std::get_if<code>(&outcome)) {
            emit<client_signal::openvpn_configuration_failure>(*failure);
            return;
        }
        emit<client_signal::openvpn_configuration_success>(std::get<vpn_config>(outcome));
    });
}

} // namespace velmo::connection::https::client::api::v2
