#include "vpn_client/controller/profile_settling.hpp"

#include <algorithm>

namespace velmo::controller {

namespace {

bool is_one_of(const std::string& name, std::initializer_list<const char*> names)
{
    return std::any_of(names.begin(), names.end(), [&](const char* entry) { return name == entry; });
}

// Directives of the list that OpenVPN 2.6 on system stops on as unknown.
bool unknown_to(const std::string& name, openvpn_system system)
{
    if (is_one_of(name, {"keysize", "key-method", "ncp-disable"})) {
        return true;
    }
    if (system == openvpn_system::windows) {
        return name == "txqueuelen";
    }
    return is_one_of(name, {"block-outside-dns", "register-dns", "windows-driver", "ip-win32", "dhcp-release",
                            "dhcp-renew", "dhcp-pre-release", "tap-sleep", "show-net-up"});
}

// A number above 1 ("2", "003"), as OpenVPN reads it.
bool above_one(const std::string& value)
{
    const auto first = value.find_first_not_of('0');
    return first != std::string::npos &&
           std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           (value.size() - first > 1 || value[first] > '1');
}

void settle_items(std::vector<profile_item>& items, openvpn_system system, std::vector<std::string>& ignored)
{
    for (auto& item : items) {
        if (item.content) {
            continue;
        }
        if (item.words.size() == 1 && item.words.front() == "connection") {
            settle_items(item.items, system, ignored);
            continue;
        }
        // The directive OpenVPN reads, after any "setenv opt", starts here.
        const auto directive = directive_words(item.words);
        if (directive.empty()) {
            continue;
        }
        const auto start = item.words.size() - directive.size();
        const auto& name = directive.front();
        if (name == "script-security" && item.words.size() == start + 2 && above_one(item.words[start + 1])) {
            item.words[start + 1] = "1";
        }
        if (start == 0 && unknown_to(name, system)) {
            item.words.insert(item.words.begin(), {"setenv", "opt"});
            if (std::find(ignored.begin(), ignored.end(), name) == ignored.end()) {
                ignored.push_back(name);
            }
        }
    }
}

} // namespace

settled_names settle_profile(openvpn_profile& profile, openvpn_system system)
{
    settled_names names;
    // Taken at the top only.
    if (leave_out(profile, "auth-nocache")) {
        names.left_out.push_back("auth-nocache");
    }
    settle_items(profile.items, system, names.ignored);
    return names;
}

} // namespace velmo::controller
