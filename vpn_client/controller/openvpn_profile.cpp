#include "vpn_client/controller/openvpn_profile.hpp"

#include <algorithm>

namespace velmo::controller {

namespace {

// The last stunnel-marked remote directive, at the top or in a block.
template <typename Items>
auto last_stunnel_remote(Items& items) -> decltype(&items.front())
{
    decltype(&items.front()) found = nullptr;
    for (auto& item : items) {
        if (item.words.size() == 4 && item.words[0] == "remote" && item.words[3] == "stunnel" && !item.content) {
            found = &item;
        } else if (auto* inner = last_stunnel_remote(item.items)) {
            found = inner;
        }
    }
    return found;
}

} // namespace

const profile_item* openvpn_profile::first_connection_block() const
{
    const auto found = std::find_if(items.begin(), items.end(), [](const profile_item& item) {
        return !item.content && item.words.size() == 1 && item.words.front() == "connection";
    });
    return found == items.end() ? nullptr : &*found;
}

void openvpn_profile::add_key(const std::string& private_key)
{
    auto content = private_key;
    if (!content.empty() && content.back() != '\n') {
        content += '\n';
    }
    items.push_back(profile_item{0, {"key"}, content, {}});
}

std::optional<stunnel_endpoint> find_stunnel_remote(const openvpn_profile& profile)
{
    const auto* remote = last_stunnel_remote(profile.items);
    if (!remote) {
        return std::nullopt;
    }
    return stunnel_endpoint{remote->words[1], remote->words[2]};
}

std::optional<profile_fault> stunnel_bypass(const openvpn_profile& profile)
{
    if (const auto* block = profile.first_connection_block()) {
        return profile_fault{block->line, "<connection>", "holds remotes OpenVPN would reach past stunnel"};
    }
    const auto* endpoint = last_stunnel_remote(profile.items);
    for (const auto& item : profile.items) {
        if (item.content) {
            continue;
        }
        const auto words = directive_words(item.words);
        if (!words.empty() && words.front() == "remote" && &item != endpoint) {
            return profile_fault{item.line, "remote", "is a remote OpenVPN would reach past stunnel"};
        }
    }
    return std::nullopt;
}

void point_stunnel_remote(openvpn_profile& profile, const std::string& host, const std::string& port)
{
    if (auto* remote = last_stunnel_remote(profile.items)) {
        remote->words = {"remote", host, port};
    }
}

bool leave_out(openvpn_profile& profile, const std::string& name)
{
    auto& items = profile.items;
    const auto end = std::remove_if(items.begin(), items.end(), [&](const profile_item& item) {
        const auto words = item.content ? std::vector<std::string>() : directive_words(item.words);
        return !words.empty() && words.front() == name;
    });
    const bool found = end != items.end();
    items.erase(end, items.end());
    return found;
}

std::vector<std::string> drop_stunnel_detours(openvpn_profile& profile)
{
    // The rest of what OpenVPN has for the way to the server is refused
    // (another remote, <connection>, a proxy, a local port) or cannot move
    // it: the endpoint's port is written with it, so port and rport do not
    // apply.
    static const char* const detours[] = {"remote-random-hostname"};
    std::vector<std::string> dropped;
    for (const std::string detour : detours) {
        if (leave_out(profile, detour)) {
            dropped.push_back(detour);
        }
    }
    return dropped;
}

} // namespace velmo::controller
