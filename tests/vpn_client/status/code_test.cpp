#include "vpn_client/status/code.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using velmo::status::code;
using velmo::status::code_error_message;
using velmo::status::code_message;

struct entry {
    int value;
    const char* message;
};

const std::vector<entry> table = {
    {0, "Operation status unknown."},
    {1, "Operation is not applicable."},
    {2, "Operation is pending."},
    {3, "Operation completed successfully."},
    {4, "Operation is active."},
    {10, "Operation completed with an unknown error."},
    {11, "VPN Client needs to be updated."},
    {113, "Unexpected HTTP(S) response."},
    {114, "Did not receive a JSON object."},
    {213, "Unexpected HTTP(S) response."},
    {214, "Did not receive a JSON object."},
    {221, "Discovery does not contain a valid URL for 'Agent'."},
    {231, "Received an invalid JSON object"},
    {232, "Received a JSON object with missing and/or unexpected fields and/or values."},
    {313, "Unexpected HTTP(S) response."},
    {314, "Did not receive a JSON object."},
    {321, "Discovery does not contain a valid URL for 'UserConfiguration'."},
    {323, "Already connected on another machine."},
    {331, "Received an invalid JSON object"},
    {332, "Received a JSON object with missing and/or unexpected fields and/or values."},
    {341, "Invalid openvpn+stunnel configuration."},
    {610, "Nimbra Mode encountered an error."},
    {611, "Nimbra Mode's stunnel executable not found."},
    {710, "OpenVPN encountered an error."},
    {711, "OpenVPN executable not found."},
    {741, "OpenVPN: initialization completed with errors."},
    {742, "OpenVPN: cannot open configuration file."},
    {743, "OpenVPN: no TUN/TAP adapter available."},
    {744, "OpenVPN: exiting due to fatal error."},
    {745, "OpenVPN: options error."},
    {746, "OpenVPN: reconnection attempt failed."},
    {750, "Cannot connect to OpenVPN's management interface."},
};

const std::string missing = "MISSING_MESSAGE_FOR_STATUS_CODE";

} // namespace

TEST(code, every_code_has_its_message_and_error_form)
{
    for (const auto& e : table) {
        SCOPED_TRACE(e.value);
        const auto c = static_cast<code>(e.value);
        EXPECT_EQ(code_message(c), e.message);
        EXPECT_EQ(code_error_message(c), "E" + std::to_string(e.value) + ": " + e.message);
    }
}

TEST(code, error_form_of_known_codes)
{
    EXPECT_EQ(code_error_message(code::discovery_unexpected_response), "E113: Unexpected HTTP(S) response.");
    EXPECT_EQ(code_error_message(code::openvpn_management_unreachable),
              "E750: Cannot connect to OpenVPN's management interface.");
    EXPECT_EQ(code_error_message(code::unknown), "E0: Operation status unknown.");
}

TEST(code, values_without_an_entry_give_the_missing_text)
{
    std::set<int> known;
    for (const auto& e : table) {
        known.insert(e.value);
    }
    // Every gap up to past the last code, plus values far outside.
    std::vector<int> values = {-1, -750, 1000, 100000, 2147483647, -2147483647 - 1};
    for (int v = 0; v <= 800; ++v) {
        if (known.count(v) == 0) {
            values.push_back(v);
        }
    }
    for (int v : values) {
        SCOPED_TRACE(v);
        EXPECT_EQ(code_message(static_cast<code>(v)), missing);
        EXPECT_EQ(code_error_message(static_cast<code>(v)), "E" + std::to_string(v) + ": " + missing);
    }
    EXPECT_EQ(code_error_message(static_cast<code>(751)), "E751: MISSING_MESSAGE_FOR_STATUS_CODE");
    EXPECT_EQ(code_error_message(static_cast<code>(-5)), "E-5: MISSING_MESSAGE_FOR_STATUS_CODE");
}

TEST(code, enumerators_carry_the_fixed_values)
{
    const std::vector<std::pair<code, int>> names = {
        {code::unknown, 0},
        {code::not_applicable, 1},
        {code::pending, 2},
        {code::success, 3},
        {code::active, 4},
        {code::unknown_error, 10},
        {code::client_update_required, 11},
        {code::discovery_unexpected_response, 113},
        {code::discovery_no_json_object, 114},
        {code::agent_information_unexpected_response, 213},
        {code::agent_information_no_json_object, 214},
        {code::agent_information_no_agent_link, 221},
        {code::agent_information_invalid_json_object, 231},
        {code::agent_information_unexpected_fields, 232},
        {code::openvpn_configuration_unexpected_response, 313},
        {code::openvpn_configuration_no_json_object, 314},
        {code::openvpn_configuration_no_user_configuration_link, 321},
        {code::openvpn_configuration_already_connected, 323},
        {code::openvpn_configuration_invalid_json_object, 331},
        {code::openvpn_configuration_unexpected_fields, 332},
        {code::openvpn_configuration_invalid_for_stunnel, 341},
        {code::stunnel_error, 610},
        {code::stunnel_executable_not_found, 611},
        {code::openvpn_error, 710},
        {code::openvpn_executable_not_found, 711},
        {code::openvpn_initialization_errors, 741},
        {code::openvpn_cannot_open_configuration, 742},
        {code::openvpn_no_tun_tap_adapter, 743},
        {code::openvpn_fatal_error, 744},
        {code::openvpn_options_error, 745},
        {code::openvpn_reconnection_failed, 746},
        {code::openvpn_management_unreachable, 750},
    };
    ASSERT_EQ(names.size(), table.size());
    for (const auto& [c, v] : names) {
        SCOPED_TRACE(v);
        EXPECT_EQ(static_cast<int>(c), v);
    }
}
