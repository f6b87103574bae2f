#include "vpn_client/controller/profile_check.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using velmo::controller::check_profile;

const std::string pem = "-----BEGIN CERTIFICATE-----\n"
                        "MIIBszCCAVmgAwIBAgIUQ0xJRU5UQ0VSVElGSUNBVEVGT1JURVNUSU5HMAoGCCqG\n"
                        "-----END CERTIFICATE-----\n";

const std::string head = "client\ndev tun\nproto udp\nremote vpn.example.net 1194\n";

TEST(profile_check, profiles_a_cloud_sends_pass)
{
    const std::vector<std::string> profiles = {
        head + "resolv-retry infinite\nnobind\npersist-key\npersist-tun\nremote-cert-tls server\n"
               "cipher AES-256-GCM\nauth SHA256\nverb 3\n<ca>\n" + pem + "</ca>\n<cert>\n" + pem +
            "</cert>\n<key>\n" + pem + "</key>\nkey-direction 1\n<tls-auth>\n" + pem + "</tls-auth>\n",
        "# comment\n; other comment\r\nclient\r\ndev tap\r\nproto tcp-client\r\nremote 10.0.0.1 443 stunnel\r\n"
        "compress lz4-v2\r\nverb 4\r\nscript-security 1\r\n<tls-crypt>\r\n" + pem + "</tls-crypt>\r\n",
        "client\ndev tun\n<connection>\nremote a.example.net 1194 udp\nconnect-retry 2\n</connection>\n"
        "<connection>\nremote b.example.net 443 tcp-client\nhttp-proxy-option AGENT velmod\n</connection>\n"
        "route-nopull\npull-filter ignore \"redirect-gateway\"\nredirect-gateway def1\n"
        "route 192.168.7.0 255.255.255.0\ndata-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\n",
        "\xEF\xBB\xBF" "client\n--dev tun\nca [inline]\n<ca>\n" + pem + "</ca>\ndh none\nauth-user-pass\n"
        "<auth-user-pass>\nuser\npass\n</auth-user-pass>\nhttp-proxy proxy.example.net 8080 auto\n"
        "setenv FORWARD_COMPATIBLE 1\nsetenv opt block-outside-dns\nverb 04\nscript-security 0\n"
        "auth-nocache\nexplicit-exit-notify 2\nkeepalive 10 60\nremote-random\nmute 20\n",
        "",
    };
    for (const auto& profile : profiles) {
        const auto fault = check_profile(profile);
        EXPECT_FALSE(fault) << profile << "\nrefused at line " << fault->line << ": " << fault->directive << ": "
                            << fault->reason;
    }
}

TEST(profile_check, hostile_profiles_fail_naming_the_directive)
{
    struct row {
        std::string profile;
        std::size_t line;
        std::string directive;
    };
    const std::vector<row> rows = {
        {head + "script-security 2\nup \"/bin/sh -c 'id > /tmp/x'\"\n", 5, "script-security"},
        {head + "up /bin/true\n", 5, "up"},
        {head + "--up /bin/true\n", 5, "up"},
        {head + "  \"up\" /bin/true\n", 5, "up"},
        {head + "u\\p /bin/true\n", 5, "up"},
        {head + "UP /bin/true\n", 5, "UP"},
        {head + "setenv opt up /bin/true\n", 5, "up"},
        {head + "setenv opt setenv opt --down /bin/true\n", 5, "down"},
        {"<connection>\nremote a 1\nroute-up /bin/true\n</connection>\n", 3, "route-up"},
        {"<connection>\n<connection>\n</connection>\n</connection>\n", 2, "<connection>"},
        {head + "<up>\n/bin/true\n</up>\n", 5, "<up>"},
        {head + "<ca>\n" + pem, 5, "<ca>"},
        {head + "<ca>\n" + pem + "</ca>up /bin/true\nup /bin/true\n", 10, "up"},
        {head + "route-pre-down x\n", 5, "route-pre-down"},
        {head + "down x\n", 5, "down"},
        {head + "ipchange x\n", 5, "ipchange"},
        {head + "tls-verify x\n", 5, "tls-verify"},
        {head + "auth-user-pass-verify x via-env\n", 5, "auth-user-pass-verify"},
        {head + "learn-address x\n", 5, "learn-address"},
        {head + "client-connect x\n", 5, "client-connect"},
        {head + "iproute /bin/evil\n", 5, "iproute"},
        {head + "win-sys C:\\evil\n", 5, "win-sys"},
        {head + "plugin /lib/evil.so\n", 5, "plugin"},
        {head + "engine dynamic\n", 5, "engine"},
        {head + "providers legacy default\n", 5, "providers"},
        {head + "pkcs11-providers /lib/p11.so\n", 5, "pkcs11-providers"},
        {head + "script-security 3\n", 5, "script-security"},
        {head + "script-security x\n", 5, "script-security"},
        {head + "verb 5\n", 5, "verb"},
        {head + "verb 11\n", 5, "verb"},
        {head + "verb 7\n", 5, "verb"},
        {head + "daemon\n", 5, "daemon"},
        {head + "syslog\n", 5, "syslog"},
        {head + "management 127.0.0.1 7505\n", 5, "management"},
        {head + "management-hold\n", 5, "management-hold"},
        {head + "log /etc/passwd\n", 5, "log"},
        {head + "log-append /etc/x\n", 5, "log-append"},
        {head + "status /etc/x\n", 5, "status"},
        {head + "writepid /etc/x\n", 5, "writepid"},
        {head + "cd /etc\n", 5, "cd"},
        {head + "chroot /tmp\n", 5, "chroot"},
        {head + "config /tmp/other.ovpn\n", 5, "config"},
        {head + "tmp-dir /tmp\n", 5, "tmp-dir"},
        {head + "replay-persist /tmp/x\n", 5, "replay-persist"},
        {head + "tls-export-cert /tmp\n", 5, "tls-export-cert"},
        {head + "dev-node /dev/x\n", 5, "dev-node"},
        {head + "auth-user-pass /etc/shadow\n", 5, "auth-user-pass"},
        {head + "askpass /root/pass\n", 5, "askpass"},
        {head + "ca /etc/ssl/ca.pem\n", 5, "ca"},
        {head + "cert c.pem\n", 5, "cert"},
        {head + "key c.key\n", 5, "key"},
        {head + "tls-auth ta.key 1\n", 5, "tls-auth"},
        {head + "tls-crypt tc.key\n", 5, "tls-crypt"},
        {head + "secret static.key\n", 5, "secret"},
        {head + "pkcs12 c.p12\n", 5, "pkcs12"},
        {head + "crl-verify /tmp/crl.pem\n", 5, "crl-verify"},
        {head + "capath /etc/ssl\n", 5, "capath"},
        {head + "dh dh.pem\n", 5, "dh"},
        {head + "http-proxy p 8080 /root/creds basic\n", 5, "http-proxy"},
        {head + "socks-proxy p 1080 /root/creds\n", 5, "socks-proxy"},
        {head + "remote x 1\n" + std::string(300, 'a') + "\n", 6, std::string(32, 'a')},
        {head + std::string("remote x 1\0up /bin/true\n", 24), 5, std::string("remote x 1\0up /bin/true", 23)},
        {head + "<ca> x\n", 5, "<ca>"},
    };
    for (const auto& r : rows) {
        const auto fault = check_profile(r.profile);
        ASSERT_TRUE(fault) << r.profile;
        EXPECT_EQ(fault->line, r.line) << r.profile;
        EXPECT_EQ(fault->directive, r.directive) << r.profile;
        EXPECT_FALSE(fault->reason.empty());
    }
}

} // namespace
