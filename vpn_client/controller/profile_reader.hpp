#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vpn_client/controller/openvpn_profile.hpp"

namespace velmo::controller {

// Reads the text into profile as OpenVPN reads a configuration file and
// checks every line. ours: velmod's management directive, accepted once,
// outside blocks and with nothing after it (nullptr: none).
std::optional<profile_fault> read_profile_text(const std::string& text, const std::vector<std::string>* ours,
                                               openvpn_profile& profile);

} // namespace velmo::controller
