#include "vpn_client/controller/profile_settling.hpp"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace vc = velmo::controller;
using vc::openvpn_system;

const std::string filters = "pull-filter ignore verb\npull-filter ignore mute\npull-filter ignore echo\n"
                            "pull-filter ignore setenv\n";

vc::openvpn_profile read(const std::string& text)
{
    auto read = vc::read_profile(text);
    if (const auto* fault = std::get_if<vc::profile_fault>(&read)) {
        ADD_FAILURE() << "refused at line " << fault->line << ": " << fault->directive << ": " << fault->reason;
        return {};
    }
    return std::get<vc::openvpn_profile>(read);
}

// The text after velmod's changes, without the pull-filter lines in front.
std::string written(vc::openvpn_profile profile)
{
    const auto text = vc::profile_text(profile);
    return text.compare(0, filters.size(), filters) == 0 ? text.substr(filters.size()) : text;
}

// What each system's OpenVPN reads: no script level above 1, and what it
// does not know behind "setenv opt", which it reads as a line to ignore.
TEST(profile_settling, writes_what_openvpn_on_each_system_reads)
{
    struct row {
        std::string cloud;
        std::string posix;
        std::vector<std::string> posix_ignored;
        std::string windows;
        std::vector<std::string> windows_ignored;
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
        {"<connection>\nremote h 1\nregister-dns\n</connection>\n",
         "<connection>\nremote h 1\nsetenv opt register-dns\n</connection>\n", {"register-dns"},
         "<connection>\nremote h 1\nregister-dns\n</connection>\n", {}},
        {"client\nfast-io\n", "client\nfast-io\n", {}, "client\nfast-io\n", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.cloud);
        for (const auto system : {openvpn_system::posix, openvpn_system::windows}) {
            const bool posix = system == openvpn_system::posix;
            auto profile = read(r.cloud);
            EXPECT_EQ(vc::settle_profile(profile, system), posix ? r.posix_ignored : r.windows_ignored);
            const auto text = written(profile);
            EXPECT_EQ(text, posix ? r.posix : r.windows);
            // Settled once is settled: the text is already what it writes.
            auto again = read(text);
            EXPECT_TRUE(vc::settle_profile(again, system).empty());
            EXPECT_EQ(written(again), text);
        }
    }
}

// The written file is checked again: a profile that was not settled, or was
// changed afterwards, is not written.
TEST(profile_settling, the_final_check_refuses_an_unsettled_profile)
{
    for (const std::string cloud : {"script-security 2\n", "setenv opt script-security 3\n", "keysize 256\n"}) {
        SCOPED_TRACE(cloud);
        auto profile = read("client\n" + cloud);
        EXPECT_TRUE(vc::check_profile_text(vc::profile_text(profile), profile));
        vc::settle_profile(profile, vc::this_openvpn_system);
        EXPECT_FALSE(vc::check_profile_text(vc::profile_text(profile), profile));
    }
}

} // namespace
