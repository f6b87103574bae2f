#pragma once

#include <string>

namespace orvi::process {

// A line of OpenVPN's or stunnel's output with what follows a credential
// marker (a Proxy-Authorization header, a key dump, the tunnel's plaintext,
// an auth token, a password) replaced by "********"; other lines as they are.
std::string masked_credentials(const std::string& line);

} // namespace orvi::process
