#pragma once

#include <string>
#include <vector>

#include "vpn_client/controller/openvpn_profile.hpp"

namespace velmo::controller {

// The system whose OpenVPN reads the profiles velmod writes.
enum class openvpn_system { posix, windows };

#ifdef _WIN32
constexpr openvpn_system this_openvpn_system = openvpn_system::windows;
#else
constexpr openvpn_system this_openvpn_system = openvpn_system::posix;
#endif

// What velmod changes in a checked profile before writing it, at the top and
// in <connection> blocks: "script-security" above 1 becomes 1 (a checked
// profile holds no script), and a directive that OpenVPN on system does not
// know (the other system's, or one OpenVPN 2.6 dropped) is written as
// "setenv opt", which OpenVPN reads as a directive to ignore when unknown.
// Returns the names it so wrote, each once, in the order met.
std::vector<std::string> settle_profile(openvpn_profile& profile, openvpn_system system);

} // namespace velmo::controller
