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

// What settle_profile did: the names it wrote for OpenVPN to ignore, and
// those it left out, each once, in the order met.
struct settled_names {
    std::vector<std::string> ignored;
    std::vector<std::string> left_out;
};

// What velmod changes in a checked profile before writing it, at the top and
// in <connection> blocks: "script-security" above 1 becomes 1 (a checked
// profile holds no script); a directive that OpenVPN on system does not
// know (the other system's, or one OpenVPN 2.6 dropped) is written as
// "setenv opt", which OpenVPN reads as a directive to ignore when unknown;
// "auth-nocache" is left out, in any form. With it OpenVPN drops the inline
// credentials once sent and reads them again when it needs them, except
// when a server answered with a challenge: then it asks a person for the
// reply at the restart, and stops. Without it OpenVPN sends them again.
settled_names settle_profile(openvpn_profile& profile, openvpn_system system);

} // namespace velmo::controller
