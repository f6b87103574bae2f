#include "vpn_client/controller/openvpn_profile.hpp"
#include "vpn_client/controller/profile_settling.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "vpn_client/controller/profile_words.hpp"
#include "vpn_client/controller/push_filter.hpp"

namespace {

namespace vc = velmo::controller;

// The filters of pushed options, first in the text of a profile without
// filters of its own.
std::string filter_lines()
{
    std::string text;
    for (const auto& filter : vc::push_filters({})) {
        text += "pull-filter " + filter.action + " " + vc::written_word(filter.text) + "\n";
    }
    return text;
}

const std::string filters = filter_lines();

vc::openvpn_profile read(const std::string& text)
{
    auto read = vc::read_profile(text);
    if (const auto* fault = std::get_if<vc::profile_fault>(&read)) {
        ADD_FAILURE() << "refused at line " << fault->line << ": " << fault->directive << ": " << fault->reason;
        return {};
    }
    return std::get<vc::openvpn_profile>(read);
}

// The text OpenVPN gets: the filters first, one line per directive with line
// feeds only, no comment, no byte-order mark, nothing after a closing tag.
TEST(openvpn_profile, is_written_as_openvpn_reads_it)
{
    struct row {
        std::string name;
        std::string cloud;
        std::string written;
    };
    const std::vector<row> rows = {
        {"line feeds", "client\ndev tun\n", filters + "client\ndev tun\n"},
        {"CR LF and a byte-order mark", "\xEF\xBB\xBF" "client\r\ndev tun\r\n<ca>\r\n  a\r\nb\r\n</ca>\r\n",
         filters + "client\ndev tun\n<ca>\n  a\nb\n</ca>\n"},
        {"no last line end", "client\nremote h 1", filters + "client\nremote h 1\n"},
        {"comments, blanks, quotes and dashes",
         "# x\n ; y\n\t--client  # z\n\"remote\" 'h' \\1 udp\n\n",
         filters + "client\nremote h 1 udp\n"},
        {"words with blanks and quotes", "verify-x509-name 'CN=a \"b\\c, O=d' subject\n",
         filters + "verify-x509-name \"CN=a \\\"b\\\\c, O=d\" subject\n"},
        {"text after a closing tag", "<ca>\na\n</ca> up /bin/true\nclient\n", filters + "<ca>\na\n</ca>\nclient\n"},
        {"connection blocks", "<connection>\r\nremote a 1\r\n</connection>\r\n",
         filters + "<connection>\nremote a 1\n</connection>\n"},
        {"peer fingerprints with CR LF",
         "<peer-fingerprint>\r\nAB:CD\r\n</peer-fingerprint>\r\n",
         filters + "<peer-fingerprint>\nAB:CD\n</peer-fingerprint>\n"},
        {"the cloud's filters, first too", "pull-filter ignore \"dhcp-option\"\n",
         "pull-filter ignore dhcp-option\n" + filters + "pull-filter ignore dhcp-option\n"},
        {"nothing", "", filters},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto profile = read(r.cloud);
        const auto text = vc::profile_text(profile);
        EXPECT_EQ(text, r.written);
        const auto fault = vc::check_profile_text(text, profile);
        EXPECT_FALSE(fault) << fault->line << ": " << fault->directive << ": " << fault->reason;
    }
}

TEST(openvpn_profile, api_v2_additions_come_after_the_cloud_text)
{
    auto profile = read("client\ndev tap\n");
    profile.add_key("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----");
    profile.management = {"management", "localhost", "9251", R"(C:\ProgramData\ORVI\VPN Client\m.txt)"};
    const auto text = vc::profile_text(profile);
    EXPECT_EQ(text, filters + "client\ndev tap\n<key>\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"
                              "</key>\n"
                              R"(management localhost 9251 "C:\\ProgramData\\ORVI\\VPN Client\\m.txt")"
                              "\n");
    EXPECT_FALSE(vc::check_profile_text(text, profile));
}

// The final check reads what is written: a line OpenVPN cannot read whole,
// a management directive that is not velmod's, or text that reads back as
// another profile fails it.
TEST(openvpn_profile, the_written_text_is_checked_again)
{
    const auto profile = read("client\nverify-x509-name \"" + std::string(200, 'a') + "\" name\n");
    const auto text = vc::profile_text(profile);
    EXPECT_FALSE(vc::check_profile_text(text, profile));

    // 254 bytes and the line feed are the most OpenVPN reads.
    auto longest = profile;
    longest.items.back().words = {"verify-x509-name", std::string(254 - 17, 'a')};
    EXPECT_FALSE(vc::check_profile_text(vc::profile_text(longest), longest));
    auto longer = profile;
    longer.items.back().words = {"verify-x509-name", std::string(255 - 17, 'a')};
    const auto too_long = vc::check_profile_text(vc::profile_text(longer), longer);
    ASSERT_TRUE(too_long);
    EXPECT_EQ(too_long->directive, "verify-x509-name");

    auto ours = profile;
    ours.management = {"management", "localhost", "9251", "/data/m.txt"};
    const auto with_management = vc::profile_text(ours);
    EXPECT_FALSE(vc::check_profile_text(with_management, ours));
    EXPECT_TRUE(vc::check_profile_text(with_management + "management 0.0.0.0 1\n", ours));
    EXPECT_TRUE(vc::check_profile_text(with_management, profile));
    EXPECT_TRUE(vc::check_profile_text(text + "client\n", profile));
    EXPECT_TRUE(vc::check_profile_text(text, ours));

    auto bad_key = profile;
    bad_key.add_key("a\nb\r\n</key>\nup /bin/true\n");
    EXPECT_TRUE(vc::check_profile_text(vc::profile_text(bad_key), bad_key));
}

// The stunnel endpoint is a parsed remote directive: never text in a block
// or a comment, never a remote spread over lines.
TEST(openvpn_profile, finds_and_points_the_stunnel_remote)
{
    struct row {
        std::string text;
        std::optional<std::pair<std::string, std::string>> found;
        std::string written; // after pointing it at 127.0.0.1 9255, the filters left out
    };
    const std::vector<row> rows = {
        {"client\nremote 203.0.113.7 443 stunnel\n", {{"203.0.113.7", "443"}}, "client\nremote 127.0.0.1 9255\n"},
        {"remote a.example 1 stunnel\nremote b.example 2 stunnel\n", {{"b.example", "2"}},
         "remote a.example 1 stunnel\nremote 127.0.0.1 9255\n"},
        {"remote\th  1\t\tstunnel # x\n", {{"h", "1"}}, "remote 127.0.0.1 9255\n"},
        {"<connection>\nremote h 1 stunnel\n</connection>\n", {{"h", "1"}},
         "<connection>\nremote 127.0.0.1 9255\n</connection>\n"},
        {"#remote h 1 stunnel\n", std::nullopt, ""},
        {"remote h 1 tcp-client\n", std::nullopt, ""},
        {"remote h 1\n", std::nullopt, ""},
        {"<ca>\nremote h 1 stunnel\n</ca>\n", std::nullopt, ""},
        // A remote spread over lines in a block is no remote directive.
        {"<ca>\nremote\nscript-security 2\nup \"/bin/sh -c id\"\nx\n</ca>\nremote h 1 udp\n", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        auto profile = read(r.text);
        const auto remote = vc::find_stunnel_remote(profile);
        ASSERT_EQ(remote.has_value(), r.found.has_value());
        if (!remote) {
            continue;
        }
        EXPECT_EQ(remote->host, r.found->first);
        EXPECT_EQ(remote->port, r.found->second);
        vc::point_stunnel_remote(profile, "127.0.0.1", "9255");
        const auto text = vc::profile_text(profile);
        EXPECT_EQ(text, filters + r.written);
        EXPECT_FALSE(vc::check_profile_text(text, profile));
    }
}

// In the stunnel mode OpenVPN reaches the server through stunnel or not at
// all: any other remote, in any form, or a <connection> block would be its
// way around when stunnel fails.
TEST(openvpn_profile, the_stunnel_remote_is_the_only_way_out)
{
    struct row {
        std::string text;
        std::size_t line; // 0: nothing bypasses stunnel
        std::string directive;
    };
    const std::vector<row> rows = {
        {"client\nremote 203.0.113.7 443 stunnel\nremote-random\n", 0, ""},
        {"client\nremote 203.0.113.7 443 stunnel\nremote 203.0.113.7 1194\n", 3, "remote"},
        {"client\nremote 203.0.113.8 1194 udp\nremote 203.0.113.7 443 stunnel\n", 2, "remote"},
        {"remote a.example 1 stunnel\nremote b.example 2 stunnel\n", 1, "remote"},
        {"remote a.example 1 stunnel\nsetenv opt remote b.example 2\n", 2, "remote"},
        {"remote a.example 1 stunnel\n--remote b.example 2\n", 2, "remote"},
        {"remote a.example 1 stunnel\n<connection>\nremote b.example 2\n</connection>\n", 2, "<connection>"},
        {"<connection>\nremote h 1 stunnel\n</connection>\n", 1, "<connection>"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        const auto fault = vc::stunnel_bypass(read(r.text));
        ASSERT_EQ(fault.has_value(), r.line != 0);
        if (fault) {
            EXPECT_EQ(fault->line, r.line);
            EXPECT_EQ(fault->directive, r.directive);
        }
    }
}

// With stunnel.host a name, remote-random-hostname would have OpenVPN look
// up a random name below it, past stunnel: it is left out, in any form. What
// cannot move the tunnel stays (the endpoint's port is written with it).
TEST(openvpn_profile, the_stunnel_mode_leaves_out_what_would_choose_another_way)
{
    struct row {
        std::string text;
        std::vector<std::string> dropped;
        std::string written; // after pointing the endpoint at localhost 9255, the filters left out
    };
    const std::vector<row> rows = {
        {"client\nremote h 1 stunnel\nremote-random-hostname\n", {"remote-random-hostname"},
         "client\nremote localhost 9255\n"},
        {"remote-random-hostname\nremote h 1 stunnel\nsetenv opt remote-random-hostname\nnobind\n",
         {"remote-random-hostname"}, "remote localhost 9255\nnobind\n"},
        {"remote h 1 stunnel\nremote-random\nport 1194\nrport 1194\nproto tcp-client\n"
         "ignore-unknown-option remote-random-hostname\n",
         {},
         "remote localhost 9255\nremote-random\nport 1194\nrport 1194\nproto tcp-client\n"
         "ignore-unknown-option remote-random-hostname\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        auto profile = read(r.text);
        EXPECT_EQ(vc::drop_stunnel_detours(profile), r.dropped);
        vc::point_stunnel_remote(profile, "localhost", "9255");
        const auto text = vc::profile_text(profile);
        EXPECT_EQ(text, filters + r.written);
        EXPECT_FALSE(vc::check_profile_text(text, profile));
    }
}

// The text after velmod's changes, without the pull-filter lines in front.
std::string written(vc::openvpn_profile profile)
{
    const auto text = vc::profile_text(profile);
    return text.compare(0, filters.size(), filters) == 0 ? text.substr(filters.size()) : text;
}

// What each system's OpenVPN reads: no script level above 1, what it does
// not know behind "setenv opt", which it reads as a line to ignore, and no
// auth-nocache, with which it would ask a person to answer a challenge.
TEST(profile_settling, writes_what_openvpn_on_each_system_reads)
{
    struct row {
        std::string cloud;
        std::string posix;
        std::vector<std::string> posix_ignored;
        std::string windows;
        std::vector<std::string> windows_ignored;
        std::vector<std::string> left_out = {};
    };
    const std::vector<row> rows = {
        {"script-security 2\nscript-security 3\nscript-security 0\nscript-security 1\nscript-security 003\n",
         "script-security 1\nscript-security 1\nscript-security 0\nscript-security 1\nscript-security 1\n",
         {},
         "script-security 1\nscript-security 1\nscript-security 0\nscript-security 1\nscript-security 1\n",
         {}},
        {"setenv opt script-security 2\n", "setenv opt script-security 1\n", {}, "setenv opt script-security 1\n", {}},
        {"block-outside-dns\nregister-dns\nwindows-driver wintun\nip-win32 dynamic 0 3600\ndhcp-release\n"
         "dhcp-renew\ndhcp-pre-release\ntap-sleep 2\nshow-net-up\nblock-outside-dns\n",
         "setenv opt block-outside-dns\nsetenv opt register-dns\nsetenv opt windows-driver wintun\n"
         "setenv opt ip-win32 dynamic 0 3600\nsetenv opt dhcp-release\nsetenv opt dhcp-renew\n"
         "setenv opt dhcp-pre-release\nsetenv opt tap-sleep 2\nsetenv opt show-net-up\nsetenv opt block-outside-dns\n",
         {"block-outside-dns", "register-dns", "windows-driver", "ip-win32", "dhcp-release", "dhcp-renew",
          "dhcp-pre-release", "tap-sleep", "show-net-up"},
         "block-outside-dns\nregister-dns\nwindows-driver wintun\nip-win32 dynamic 0 3600\ndhcp-release\n"
         "dhcp-renew\ndhcp-pre-release\ntap-sleep 2\nshow-net-up\nblock-outside-dns\n",
         {}},
        {"txqueuelen 1000\nroute-method exe\n", "txqueuelen 1000\nroute-method exe\n", {},
         "setenv opt txqueuelen 1000\nroute-method exe\n", {"txqueuelen"}},
        {"keysize 256\nkey-method 2\nncp-disable\n",
         "setenv opt keysize 256\nsetenv opt key-method 2\nsetenv opt ncp-disable\n",
         {"keysize", "key-method", "ncp-disable"},
         "setenv opt keysize 256\nsetenv opt key-method 2\nsetenv opt ncp-disable\n",
         {"keysize", "key-method", "ncp-disable"}},
        // Already in the form OpenVPN ignores: nothing to do.
        {"setenv opt block-outside-dns\n--block-outside-dns\n",
         "setenv opt block-outside-dns\nsetenv opt block-outside-dns\n", {"block-outside-dns"},
         "setenv opt block-outside-dns\nblock-outside-dns\n", {}},
        // A block holds none of them: OpenVPN takes them at the top only.
        {"<connection>\nremote h 1\nmssfix 1400\n</connection>\nregister-dns\n",
         "<connection>\nremote h 1\nmssfix 1400\n</connection>\nsetenv opt register-dns\n", {"register-dns"},
         "<connection>\nremote h 1\nmssfix 1400\n</connection>\nregister-dns\n", {}},
        {"client\nfast-io\n", "client\nfast-io\n", {}, "client\nfast-io\n", {}},
        {"auth-nocache\n<auth-user-pass>\nuser\npassword\n</auth-user-pass>\n",
         "<auth-user-pass>\nuser\npassword\n</auth-user-pass>\n", {},
         "<auth-user-pass>\nuser\npassword\n</auth-user-pass>\n", {}, {"auth-nocache"}},
        {"setenv opt auth-nocache\nclient\n--auth-nocache\nauth-nocache\n", "client\n", {}, "client\n", {},
         {"auth-nocache"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.cloud);
        for (const auto system : {vc::openvpn_system::posix, vc::openvpn_system::windows}) {
            const bool posix = system == vc::openvpn_system::posix;
            auto profile = read(r.cloud);
            const auto settled = vc::settle_profile(profile, system);
            EXPECT_EQ(settled.ignored, posix ? r.posix_ignored : r.windows_ignored);
            EXPECT_EQ(settled.left_out, r.left_out);
            const auto text = written(profile);
            EXPECT_EQ(text, posix ? r.posix : r.windows);
            // Settled once is settled: the text is already what it writes.
            auto again = read(text);
            const auto twice = vc::settle_profile(again, system);
            EXPECT_TRUE(twice.ignored.empty());
            EXPECT_TRUE(twice.left_out.empty());
            EXPECT_EQ(written(again), text);
        }
    }
}

// The written file is checked again: a profile that was not settled, or was
// changed afterwards, is not written.
TEST(profile_settling, the_final_check_refuses_an_unsettled_profile)
{
    for (const std::string cloud :
         {"script-security 2\n", "setenv opt script-security 3\n", "keysize 256\n", "auth-nocache\n"}) {
        SCOPED_TRACE(cloud);
        auto profile = read("client\n" + cloud);
        EXPECT_TRUE(vc::check_profile_text(vc::profile_text(profile), profile));
        vc::settle_profile(profile, vc::this_openvpn_system);
        EXPECT_FALSE(vc::check_profile_text(vc::profile_text(profile), profile));
    }
}

} // namespace
