// The pull-filter lines that hold what a server pushes to an allow-list.
#include "vpn_client/controller/push_filter.hpp"

#include <algorithm>

namespace velmo::controller {

namespace {

bool starts_with(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

} // namespace

const std::vector<std::string>& accepted_pushes()
{
    static const std::vector<std::string> accepted = {
        // Addresses, routes and name servers.
        "ifconfig ", "ifconfig-ipv6 ", "topology ", "route ", "route-ipv6 ", "route-gateway ", "route-metric ",
        "route-delay", "redirect-gateway", "redirect-private", "dhcp-option ", "dns ", "block-ipv6",
        "block-outside-dns", "register-dns", "dhcp-pre-release", "tun-ipv6", "tun-mtu ",
        // Timers.
        "ping ", "ping-restart ", "ping-exit ", "inactive ", "explicit-exit-notify",
        // The data channel and the session.
        "peer-id ", "cipher ", "protocol-flags ", "key-derivation ", "auth-token ", "auth-token-user ", "compress",
        "comp-lzo", "sndbuf ", "rcvbuf ",
        // The reply itself: a reply too long for one message comes in parts,
        // all but the last marked "push-continuation 2".
        "push-continuation ",
    };
    return accepted;
}

std::vector<pull_filter> push_filters(const std::vector<pull_filter>& cloud)
{
    std::vector<pull_filter> filters;
    for (const auto& filter : cloud) {
        if (filter.action != "accept") {
            filters.push_back(filter);
            continue;
        }
        // Where the cloud accepts, only what velmod accepts too: all its
        // text matches when one of ours starts it, else each of ours that
        // its text starts; the rest of what it matches is dropped here.
        const auto& ours = accepted_pushes();
        if (std::any_of(ours.begin(), ours.end(), [&](const std::string& a) { return starts_with(filter.text, a); })) {
            filters.push_back({"accept", filter.text});
        } else {
            for (const auto& accepted : ours) {
                if (starts_with(accepted, filter.text)) {
                    filters.push_back({"accept", accepted});
                }
            }
        }
        filters.push_back({"ignore", filter.text});
    }
    for (const auto& accepted : accepted_pushes()) {
        filters.push_back({"accept", accepted});
    }
    for (char c = '!'; c <= '~'; ++c) {
        filters.push_back({"ignore", std::string(1, c)});
    }
    return filters;
}

} // namespace velmo::controller
