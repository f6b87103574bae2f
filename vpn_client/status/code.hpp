#pragma once

#include <string>

namespace velmo::status {

// State of one step of a connect request. Values below 100 are shared by all
// steps; from 100 up the hundreds digit names the step group and the last two
// digits name the fault.
enum class code : int {
    unknown = 0,
    not_applicable = 1,
    pending = 2,
    success = 3,
    active = 4,
    unknown_error = 10,
    client_update_required = 11,

    discovery_unexpected_response = 113,
    discovery_no_json_object = 114,

    agent_information_unexpected_response = 213,
    agent_information_no_json_object = 214,
    agent_information_no_agent_link = 221,
    agent_information_invalid_json_object = 231,
    agent_information_unexpected_fields = 232,

    openvpn_configuration_unexpected_response = 313,
    openvpn_configuration_no_json_object = 314,
    openvpn_configuration_no_user_configuration_link = 321,
    openvpn_configuration_already_connected = 323,
    openvpn_configuration_invalid_json_object = 331,
    openvpn_configuration_unexpected_fields = 332,
    openvpn_configuration_invalid_for_stunnel = 341,

    stunnel_error = 610,
    stunnel_executable_not_found = 611,

    openvpn_error = 710,
    openvpn_executable_not_found = 711,
    openvpn_initialization_errors = 741,
    openvpn_cannot_open_configuration = 742,
    openvpn_no_tun_tap_adapter = 743,
    openvpn_fatal_error = 744,
    openvpn_options_error = 745,
    openvpn_reconnection_failed = 746,
    openvpn_management_unreachable = 750,
};

// The English message of the code, or "MISSING_MESSAGE_FOR_STATUS_CODE" for a
// value without one.
std::string code_message(code value);

// "E<code>: <message>", the form written to the log for a failed step.
std::string code_error_message(code value);

} // namespace velmo::status
