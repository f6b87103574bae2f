#pragma once

#include <optional>
#include <string>

#include "vpn_client/controller/profile.hpp"

namespace velmo::controller {

// Why the proxy settings cannot go into a command line or a file, as the
// start of an error line ("proxy.host or proxy.port is not a host and port",
// "proxy credentials hold a control character"); nothing when they can. The
// host and port count while the proxy is on, the credentials while it asks
// for basic authentication.
std::optional<std::string> proxy_fault(const proxy_settings& proxy);

} // namespace velmo::controller
