// The controller's requests to the cloud: discovery, then the agent's
// information (first generation), then the OpenVPN configuration.
#include <exception>
#include <sstream>
#include <stdexcept>

#include <boost/log/trivial.hpp>

#include "shared/logging/escaped.hpp"
#include "vpn_client/configuration/configuration.hpp"
#include "vpn_client/controller/controller.hpp"
#include "vpn_client/controller/key_pair.hpp"
#include "vpn_client/controller/key_pair_pool.hpp"

namespace velmo::controller {

namespace {

namespace tovra = velmo::connection::https::client::api::tovra;
namespace v2 = velmo::connection::https::client::api::v2;

// The network layer the configuration is asked for.
std::string network_layer()
{
    return velmo::configuration::configuration::instance().use_tun() ? "tun" : "tap";
}

std::string connection_type()
{
    using velmo::configuration::configuration;
    return configuration::instance().get(configuration::connection_type);
}

} // namespace

template <typename Client>
Client* controller::start_client(std::unique_ptr<Client>& slot, const std::string& sector, const char* name)
{
    if (slot) {
        slot->stop();
    }
    std::unique_ptr<Client> client;
    try {
        client = std::make_unique<Client>(sector);
    } catch (const std::runtime_error& e) {
        BOOST_LOG_TRIVIAL(error) << "[controller] cannot create " << name
                                 << " client: " << orvi::logging::escaped(e.what());
        emit<controller_signal::api_compatibility_failure>();
        end_connection();
        return nullptr;
    }
    slot = std::move(client);
    emit<controller_signal::api_compatibility_success>();
    return slot.get();
}

template <std::size_t RequestPending, std::size_t RequestSuccess, std::size_t RequestFailure, std::size_t Pending,
          std::size_t Failure, typename Client, typename Handler>
void controller::subscribe_request(Client& client, const std::string& pending_line, Handler on_success)
{
    subscribe_pending<RequestPending, Pending>(client, pending_line);
    subscribe<RequestSuccess>(client, on_success);
    subscribe<RequestFailure>(client, [this](velmo::status::code value) {
        emit<Failure>(value);
        end_connection();
    });
}

template <typename Signal, typename Client, typename Next>
void controller::request_discovery(Client& client, const char* api, Next next)
{
    subscribe_request<Signal::discovery_pending, Signal::discovery_success, Signal::discovery_failure,
                      controller_signal::api_discovery_pending, controller_signal::api_discovery_failure>(
        client, std::string("[controller] ") + api + " discovery pending...", [this, api, next](const auto&) {
            BOOST_LOG_TRIVIAL(info) << "[controller] " << api << " discovery received";
            emit<controller_signal::api_discovery_success>();
            next();
        });
    client.get_discovery();
}

void controller::request_from_cloud(const connect_request& request)
{
    if (request.api_version == "2") {
        if (auto* client = start_client(api_v2_client_, request.sector, "API v2")) {
            request_discovery<v2::client_signal>(*client, "api v2",
                                                 [this, request] { api_v2_get_openvpn_configuration(request); });
        }
        return;
    }
    if (auto* client = start_client(tovra_client_, request.sector, "Tovra")) {
        request_discovery<tovra::client_signal>(*client, "tovra",
                                                [this, request] { tovra_get_agent_information(request); });
    }
}

void controller::tovra_get_agent_information(const connect_request& request)
{
    if (!tovra_client_) {
        return;
    }
    using signal = tovra::client_signal;
    auto& client = *tovra_client_;
    subscribe_request<signal::agent_information_pending, signal::agent_information_success,
                      signal::agent_information_failure, controller_signal::api_agent_information_pending,
                      controller_signal::api_agent_information_failure>(
        client, "[controller] tovra agent information pending...",
        [this, request](const agent_information& information) {
            tovra_agent_information_received(information, request);
        });
    client.get_agent_information(request.token, request.agent_id, request.company_id);
}

void controller::tovra_agent_information_received(const agent_information& information,
                                                  const connect_request& request)
{
    agent_ = information;
    std::ostringstream message;
    message << "[controller] tovra agent information received\n" << agent_;
    BOOST_LOG_TRIVIAL(info) << message.str();
    emit<controller_signal::api_agent_information_success>();
    tovra_get_openvpn_configuration(request);
}

void controller::tovra_get_openvpn_configuration(const connect_request& request)
{
    if (!tovra_client_) {
        return;
    }
    const auto type = connection_type();
    const std::string config_type = type == "stunnel" ? "openvpn+stunnel" : "openvpn";
    const std::string protocol = "tcp";

    using signal = tovra::client_signal;
    auto& client = *tovra_client_;
    subscribe_request<signal::openvpn_configuration_pending, signal::openvpn_configuration_success,
                      signal::openvpn_configuration_failure, controller_signal::api_openvpn_configuration_pending,
                      controller_signal::api_openvpn_configuration_failure>(
        client, "[controller] tovra openvpn configuration pending...",
        [this, type](const std::string& text) { tovra_openvpn_configuration_received(text, type); });
    client.get_openvpn_configuration(request.token, request.agent_id, request.company_id, config_type, protocol,
                                     network_layer());
}

void controller::api_v2_get_openvpn_configuration(const connect_request& request)
{
    if (!api_v2_client_) {
        return;
    }
    const auto type = connection_type();
    // The pair made ahead, else one made now; used for this request alone.
    std::shared_ptr<const rsa_key_pair> key_pair;
    if (key_pool_) {
        key_pair = key_pool_->take();
    }
    if (!key_pair) {
        try {
            key_pair = std::make_shared<const rsa_key_pair>(generate_rsa_key_pair(rsa_key_bits_));
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(error) << "[controller] Occurred during RSA key generation: "
                                     << orvi::logging::escaped(e.what()) << ".";
            emit<controller_signal::api_openvpn_configuration_failure>(
                velmo::status::code::openvpn_configuration_unexpected_response);
            end_connection();
            return;
        }
    }

    using signal = v2::client_signal;
    auto& client = *api_v2_client_;
    subscribe_request<signal::openvpn_configuration_pending, signal::openvpn_configuration_success,
                      signal::openvpn_configuration_failure, controller_signal::api_openvpn_configuration_pending,
                      controller_signal::api_openvpn_configuration_failure>(
        client, "[controller] api v2 openvpn configuration pending...",
        [this, type, key_pair](const vpn_config& config) {
            api_v2_openvpn_configuration_received(config, type, key_pair->private_pem);
        });
    client.get_openvpn_configuration(request.token, request.agent_id, request.company_id, network_layer(), type,
                                     key_pair->public_pem);
}

} // namespace velmo::controller
