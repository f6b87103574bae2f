// The cloud's OpenVPN profile on its way to the children: checked, completed
// for API v2, then handed to the stunnel or the OpenVPN step by connection type.
#include <sstream>
#include <utility>
#include <variant>

#include <boost/log/trivial.hpp>

#include "shared/auxiliary/random_string.hpp"
#include "shared/logging/escaped.hpp"
#include "vpn_client/controller/controller.hpp"
#include "vpn_client/controller/generated_files.hpp"
#include "vpn_client/controller/profile.hpp"
#include "vpn_client/controller/profile_check.hpp"
#include "vpn_client/controller/profile_settling.hpp"
#include "vpn_client/controller/unattended_client.hpp"

namespace velmo::controller {

namespace {

using velmo::status::code;

constexpr std::uint16_t openvpn_management_port = 9251;
constexpr std::size_t management_password_length = 64;

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

} // namespace

void controller::refuse_profile(const profile_fault& fault)
{
    BOOST_LOG_TRIVIAL(error) << "[controller] openvpn configuration refused: line " << fault.line << ": '"
                             << orvi::logging::escaped(fault.directive) << "' " << fault.reason;
    emit<controller_signal::api_openvpn_configuration_failure>(code::openvpn_configuration_unexpected_fields);
}

void controller::tovra_openvpn_configuration_received(const std::string& configuration,
                                                      const std::string& connection_type)
{
    BOOST_LOG_TRIVIAL(info) << "[controller] tovra openvpn configuration received";
    auto profile = profile_allowed(configuration);
    if (!profile) {
        return;
    }
    emit<controller_signal::api_openvpn_configuration_success>();
    dispatch_by_connection_type(std::move(*profile), connection_type);
}

void controller::api_v2_openvpn_configuration_received(const vpn_config& config, const std::string& connection_type,
                                                       const std::string& private_key)
{
    {
        std::ostringstream message;
        message << "[controller] api v2 openvpn configuration received\n" << config;
        BOOST_LOG_TRIVIAL(info) << message.str();
    }
    // Checked before the key and the management line of our own are added.
    auto profile = profile_allowed(config.openvpn_configuration);
    if (!profile) {
        return;
    }
    emit<controller_signal::api_openvpn_configuration_success>();
    profile->add_key(private_key);

    management_password_ = orvi::auxiliary::random_string(management_password_length);
    store_management_credentials(management_password_);
    management_port_ = openvpn_management_port;
    BOOST_LOG_TRIVIAL(info) << "[controller] OpenVPN management interface port: " << management_port_;

    profile->management = {"management", "localhost", std::to_string(management_port_),
                           management_credentials_path().string()};
    dispatch_by_connection_type(std::move(*profile), connection_type);
}

std::optional<openvpn_profile> controller::profile_allowed(const std::string& profile)
{
    auto read = read_client_profile(profile);
    if (auto* allowed = std::get_if<openvpn_profile>(&read)) {
        return std::move(*allowed);
    }
    refuse_profile(std::get<profile_fault>(read));
    end_connection();
    return std::nullopt;
}

bool controller::store_profile(openvpn_profile profile)
{
    const auto settled = settle_profile(profile, this_openvpn_system);
    if (!settled.ignored.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "[controller] openvpn configuration: written for OpenVPN to ignore, "
                                   << "unknown to it on this system: " << joined(settled.ignored);
    }
    for (const auto& name : settled.left_out) {
        BOOST_LOG_TRIVIAL(warning) << "[controller] openvpn configuration: '" << name
                                   << "' left out: the credentials are in the file anyway, and with it OpenVPN "
                                      "would ask a person to answer a server's challenge";
    }
    const auto text = profile_text(profile);
    // The text read back is the profile: held to a client that pulls, with
    // every secret inline, as it is after velmod's additions.
    auto fault = check_profile_text(text, profile);
    if (!fault) {
        fault = unattended_client_fault(profile);
    }
    if (fault) {
        refuse_profile(*fault);
        return false;
    }
    store_openvpn_configuration(text);
    return true;
}

void controller::dispatch_by_connection_type(openvpn_profile profile, const std::string& connection_type)
{
    if (connection_type == "stunnel") {
        if (stunnel_rewrite_configuration(std::move(profile))) {
            stunnel_apply_configuration();
        } else {
            end_connection();
        }
        return;
    }
    if (connection_type == "tcp" || connection_type == "udp") {
        // OpenVPN takes no proxy from its command line for a profile with
        // <connection> blocks: the tunnel would pass the user's proxy by.
        const auto* block = profile.first_connection_block();
        if (proxy_settings::read().http() && block) {
            refuse_profile(profile_fault{block->line, "<connection>",
                                         "would take the tunnel past the proxy that proxy.enabled asks for"});
            end_connection();
            return;
        }
        emit<controller_signal::stunnel_connection_not_applicable>();
        if (!store_profile(profile)) {
            end_connection();
            return;
        }
        openvpn_apply_configuration();
        return;
    }
    BOOST_LOG_TRIVIAL(warning) << "[controller] unknown connection type: " << orvi::logging::escaped(connection_type);
}

} // namespace velmo::controller
