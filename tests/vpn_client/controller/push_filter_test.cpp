#include "vpn_client/controller/push_filter.hpp"

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/process/command.hpp"

namespace {

namespace vc = velmo::controller;

// What OpenVPN does with a pushed option: blanks before it skipped, the
// first filter whose text starts it decides; none matching takes it.
std::string outcome(const std::vector<vc::pull_filter>& filters, std::string pushed)
{
    pushed.erase(0, pushed.find_first_not_of(" \t\n\v\f\r"));
    for (const auto& filter : filters) {
        if (pushed.compare(0, filter.text.size(), filter.text) == 0) {
            return filter.action;
        }
    }
    return "accept";
}

TEST(push_filter, takes_what_a_client_needs_and_nothing_else)
{
    struct row {
        std::string pushed;
        std::string action;
    };
    const std::vector<row> rows = {
        {"route 192.168.9.0 255.255.255.0", "accept"},
        {"route-gateway 10.8.0.1", "accept"},
        {"route-ipv6 2001:db8::/64", "accept"},
        {"ifconfig 10.8.0.2 255.255.255.0", "accept"},
        {"ifconfig-ipv6 2001:db8::2/64 2001:db8::1", "accept"},
        {"topology subnet", "accept"},
        {"dhcp-option DNS 10.8.0.1", "accept"},
        {"redirect-gateway def1 bypass-dhcp", "accept"},
        {"redirect-gateway", "accept"},
        {"block-outside-dns", "accept"},
        {"ping 10", "accept"},
        {"ping-restart 60", "accept"},
        {"peer-id 0", "accept"},
        {"cipher AES-256-GCM", "accept"},
        {"protocol-flags cc-exit tls-ekm dyn-tls-crypt", "accept"},
        {"key-derivation tls-ekm", "accept"},
        {"auth-token SESS_ID_x", "accept"},
        {"tun-mtu 1500", "accept"},
        {"compress lz4-v2", "accept"},
        {"comp-lzo no", "accept"},
        {" route 10.0.0.0 255.0.0.0", "accept"},
        // A reply too long for one message comes in parts, all but the last
        // marked 2, the last 1.
        {"push-continuation 2", "accept"},
        {"push-continuation 1", "accept"},
        // Options that log, print, run or read: by name, in quotes, with a
        // backslash, with dashes, after a blank.
        {"verb 11", "ignore"},
        {"\"verb\" 7", "ignore"},
        {"'verb' 11", "ignore"},
        {"ve\\rb 7", "ignore"},
        {"\\verb 7", "ignore"},
        {"--verb 7", "ignore"},
        {" verb 11", "ignore"},
        {"\"mute\" 0", "ignore"},
        {"\"echo\" msg", "ignore"},
        {"\"setenv\" opt verb 11", "ignore"},
        {"setenv-safe X 1", "ignore"},
        {"errors-to-stderr", "ignore"},
        {"route-up /bin/sh", "ignore"},
        {"route-pre-down /bin/sh", "ignore"},
        {"route-noexec", "ignore"},
        {"ifconfig-noexec", "ignore"},
        {"up /bin/sh", "ignore"},
        {"tun-mtu-extra 32", "ignore"},
        {"push-continuation-x 2", "ignore"},
        {"push-continuationverb 11", "ignore"},
        {"push-continuation", "ignore"},
        {"\"route\" 10.0.0.0 255.0.0.0", "ignore"},
        {"Initialization Sequence Completed", "ignore"},
        {"# comment", "ignore"},
        {"~", "ignore"},
    };
    const auto filters = vc::push_filters({});
    for (const auto& r : rows) {
        SCOPED_TRACE(r.pushed);
        EXPECT_EQ(outcome(filters, r.pushed), r.action);
    }
    // Every printable first byte of a name is ignored unless accepted.
    for (char c = '!'; c <= '~'; ++c) {
        SCOPED_TRACE(std::string(1, c));
        EXPECT_EQ(outcome(filters, std::string(1, c) + "x"), "ignore");
    }
}

// The cloud's filters keep their effect, but its accept can only narrow.
TEST(push_filter, the_cloud_filters_first_and_narrows)
{
    struct row {
        std::string name;
        std::vector<vc::pull_filter> cloud;
        std::string pushed;
        std::string action;
    };
    const std::vector<row> rows = {
        {"ignored name", {{"ignore", "dhcp-option"}}, "dhcp-option DNS 10.8.0.1", "ignore"},
        {"ignored name, another", {{"ignore", "dhcp-option"}}, "route 10.0.0.0 255.0.0.0", "accept"},
        {"rejected name", {{"reject", "redirect-gateway"}}, "redirect-gateway def1", "reject"},
        {"accepted prefix", {{"accept", "route"}}, "route-gateway 10.8.0.1", "accept"},
        {"accepted prefix, dangerous", {{"accept", "route"}}, "route-up /bin/sh", "ignore"},
        {"accepted danger", {{"accept", "verb"}}, "verb 11", "ignore"},
        {"accepted quote", {{"accept", "\""}}, "\"verb\" 11", "ignore"},
        {"accepted longer text", {{"accept", "route 10."}}, "route 10.1.0.0 255.255.0.0", "accept"},
        {"accept then ignore", {{"accept", "route"}, {"ignore", "route-gateway"}}, "route-gateway 10.8.0.1", "accept"},
        {"ignore then accept", {{"ignore", "route-gateway"}, {"accept", "route"}}, "route-gateway 10.8.0.1", "ignore"},
        {"accepted, not pushed", {{"accept", "route"}}, "ifconfig 10.8.0.2 255.255.255.0", "accept"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(outcome(vc::push_filters(r.cloud), r.pushed), r.action);
    }
}

// A text that may come alone (no blank after it) must not start another of
// the options this OpenVPN has, or it would let that one in too.
TEST(push_filter, no_accepted_text_starts_another_option)
{
    const auto help = orvi::process::run_command("/usr/sbin/openvpn --help");
    std::set<std::string> options;
    std::istringstream lines(help.std_out);
    for (std::string word; lines >> word;) {
        const bool name = word.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-", 2) == std::string::npos;
        if (word.size() > 2 && word.compare(0, 2, "--") == 0 && name) {
            options.insert(word.substr(2));
        }
    }
    ASSERT_GT(options.size(), 200u) << help.std_out;
    for (const auto& accepted : vc::accepted_pushes()) {
        const auto name = accepted.substr(0, accepted.find(' '));
        for (const auto& option : options) {
            if ((option + " ").compare(0, accepted.size(), accepted) == 0) {
                EXPECT_EQ(option, name) << accepted;
            }
        }
    }
}

} // namespace
