#include "vpn_client/controller/proxy_check.hpp"

#include "shared/logging/unsafe_character.hpp"

namespace velmo::controller {

std::optional<std::string> proxy_fault(const proxy_settings& proxy)
{
    if (proxy.on() && (!is_host(proxy.host) || !is_port(proxy.port))) {
        return "proxy.host or proxy.port is not a host and port";
    }
    if (proxy.basic() && (orvi::logging::has_unsafe_character(proxy.username) ||
                          orvi::logging::has_unsafe_character(proxy.password))) {
        return "proxy credentials hold a control character";
    }
    return std::nullopt;
}

} // namespace velmo::controller
