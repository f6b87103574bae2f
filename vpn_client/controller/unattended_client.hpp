#pragma once

#include <optional>
#include <string>
#include <variant>

#include "vpn_client/controller/openvpn_profile.hpp"

namespace velmo::controller {

// What OpenVPN would do with the profile as a whole: nothing when it is a
// TLS client that pulls from its server ("client", or "tls-client" with
// "pull") and has every secret inline (the user name and password of
// auth-user-pass, a private key without a passphrase), so that it never waits
// for a peer nor asks a person; otherwise the first line that would.
std::optional<profile_fault> unattended_client_fault(const openvpn_profile& profile);

// Reads the text as read_profile does, and holds it to unattended_client_fault.
std::variant<openvpn_profile, profile_fault> read_client_profile(const std::string& text);

// Whether OpenSSL, reading the PEM private key as OpenVPN does, asks for a
// passphrase, or the PEM says it is encrypted.
bool key_needs_passphrase(const std::string& pem);

} // namespace velmo::controller
