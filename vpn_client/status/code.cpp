#include "vpn_client/status/code.hpp"

namespace velmo::status {

namespace {

const char* const unexpected_response = "Unexpected HTTP(S) response.";
const char* const no_json_object = "Did not receive a JSON object.";
const char* const invalid_json_object = "Received an invalid JSON object";
const char* const unexpected_fields =
    "Received a JSON object with missing and/or unexpected fields and/or values.";

const char* find_message(code value)
{
    switch (value) {
    case code::unknown: return "Operation status unknown.";
    case code::not_applicable: return "Operation is not applicable.";
    case code::pending: return "Operation is pending.";
    case code::success: return "Operation completed successfully.";
    case code::active: return "Operation is active.";
    case code::unknown_error: return "Operation completed with an unknown error.";
    case code::client_update_required: return "VPN Client needs to be updated.";

    case code::discovery_unexpected_response:
    case code::agent_information_unexpected_response:
    case code::openvpn_configuration_unexpected_response: return unexpected_response;
    case code::discovery_no_json_object:
    case code::agent_information_no_json_object:
    case code::openvpn_configuration_no_json_object: return no_json_object;
    case code::agent_information_invalid_json_object:
    case code::openvpn_configuration_invalid_json_object: return invalid_json_object;
    case code::agent_information_unexpected_fields:
    case code::openvpn_configuration_unexpected_fields: return unexpected_fields;

    case code::agent_information_no_agent_link: return "Discovery does not contain a valid URL for 'Agent'.";
    case code::openvpn_configuration_no_user_configuration_link:
        return "Discovery does not contain a valid URL for 'UserConfiguration'.";
    case code::openvpn_configuration_already_connected: return "Already connected on another machine.";
    case code::openvpn_configuration_invalid_for_stunnel: return "Invalid openvpn+stunnel configuration.";

    case code::stunnel_error: return "Nimbra Mode encountered an error.";
    case code::stunnel_executable_not_found: return "Nimbra Mode's stunnel executable not found.";

    case code::openvpn_error: return "OpenVPN encountered an error.";
    case code::openvpn_executable_not_found: return "OpenVPN executable not found.";
    case code::openvpn_initialization_errors: return "OpenVPN: initialization completed with errors.";
    case code::openvpn_cannot_open_configuration: return "OpenVPN: cannot open configuration file.";
    case code::openvpn_no_tun_tap_adapter: return "OpenVPN: no TUN/TAP adapter available.";
    case code::openvpn_fatal_error: return "OpenVPN: exiting due to fatal error.";
    case code::openvpn_options_error: return "OpenVPN: options error.";
    case code::openvpn_reconnection_failed: return "OpenVPN: reconnection attempt failed.";
    case code::openvpn_management_unreachable: return "Cannot connect to OpenVPN's management interface.";
    }
    return "MISSING_MESSAGE_FOR_STATUS_CODE";
}

} // namespace

std::string code_message(code value)
{
    return find_message(value);
}

std::string code_error_message(code value)
{
    return "E" + std::to_string(static_cast<int>(value)) + ": " + code_message(value);
}

} // namespace velmo::status
