#include "vpn_client/controller/profile_check.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "tests/support/openvpn_lab.hpp"
#include "tests/support/program_data.hpp"
#include "tests/support/shell.hpp"
#include "tests/support/test_ca.hpp"
#include "vpn_client/controller/openvpn_profile.hpp"
#include "vpn_client/controller/profile_settling.hpp"
#include "vpn_client/controller/unattended_client.hpp"

namespace {

using velmo::controller::check_profile;

const std::string pem = "-----BEGIN CERTIFICATE-----\n"
                        "MIIBszCCAVmgAwIBAgIUQ0xJRU5UQ0VSVElGSUNBVEVGT1JURVNUSU5HMAoGCCqG\n"
                        "-----END CERTIFICATE-----\n";

const std::string fingerprint =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

const std::string head = "client\ndev tun\nproto udp\nremote vpn.example.net 1194\n";

// What clouds send: a false refusal here breaks every user of that cloud.
TEST(profile_check, profiles_a_cloud_sends_pass)
{
    const std::vector<std::string> profiles = {
        head + "resolv-retry infinite\nnobind\npersist-key\npersist-tun\nremote-cert-tls server\n"
               "cipher AES-256-GCM\nauth SHA256\nverb 3\n<ca>\n" + pem + "</ca>\n<cert>\n" + pem +
            "</cert>\n<key>\n" + pem + "</key>\nkey-direction 1\n<tls-auth>\n" + pem + "</tls-auth>\n",
        "# comment\n; other comment\r\nclient\r\ndev tap\r\nproto tcp-client\r\nremote 10.0.0.1 443 stunnel\r\n"
        "compress lz4-v2\r\nverb 4\r\nscript-security 1\r\n<tls-crypt>\r\n" + pem + "</tls-crypt>\r\n",
        "client\ndev tun\n<connection>\nremote a.example.net 1194 udp\nconnect-retry 2\n</connection>\n"
        "<connection>\nremote b.example.net 443 tcp-client\nexplicit-exit-notify\n</connection>\n"
        "route-nopull\npull-filter ignore \"redirect-gateway\"\nredirect-gateway def1 bypass-dhcp\n"
        "route 192.168.7.0 255.255.255.0\nroute 10.1.0.0 255.255.0.0 vpn_gateway 5\n"
        "route-ipv6 2001:db8::/32\ndata-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\n",
        "\xEF\xBB\xBF" "client\n--dev tun\n<ca>\n" + pem + "</ca>\nauth-user-pass\n<auth-user-pass>\nuser\npassword\n</auth-user-pass>\n"
        "setenv FORWARD_COMPATIBLE 1\nsetenv opt block-outside-dns\nverb 04\nscript-security 0\n"
        "auth-nocache\nexplicit-exit-notify 2\nkeepalive 10 60\nremote-random\nmute 20\n",
        head + "tls-client\npull\ndev-type tun\ncomp-lzo no\nallow-compression asym\ncompress\n"
               "tls-version-min 1.2 or-highest\ntls-cipher TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256\n"
               "tls-ciphersuites TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256\n"
               "data-ciphers-fallback AES-128-CBC\nverify-x509-name \"C=DE, O=Example Works, CN=vpn\" subject\n"
               "dhcp-option DNS 10.8.0.1\ndhcp-option DOMAIN corp.example\nreneg-sec 0\nping 10\n"
               "ping-restart 60\nconnect-retry 5 300\nconnect-retry-max 8\nconnect-timeout 20\n"
               "tun-mtu 1500\nmssfix 1450\nsndbuf 393216\nrcvbuf 393216\npush-peer-info\n"
               "setenv UV_ID abc\nignore-unknown-option block-outside-dns\nblock-outside-dns\n"
               "<tls-crypt-v2>\n" + pem + "</tls-crypt-v2>\n<extra-certs>\n" + pem + "</extra-certs>\n",
        head + "<peer-fingerprint>\n" + fingerprint + "\n</peer-fingerprint>\npeer-fingerprint " + fingerprint + "\n",
        head + "  remote \"b.example.net\" '443' tcp # second\n\tpersist-tun ; comment\n",
    };
    for (const auto& profile : profiles) {
        const auto fault = check_profile(profile);
        EXPECT_FALSE(fault) << profile << "\nrefused at line " << fault->line << ": " << fault->directive << ": "
                            << fault->reason;
    }
}

TEST(profile_check, anything_else_fails_naming_the_directive)
{
    struct row {
        std::string profile;
        std::size_t line;
        std::string directive;
    };
    const std::vector<row> rows = {
        // Options no list of dangers named.
        {head + "show-pkcs11-ids /tmp/evil.so\n", 5, "show-pkcs11-ids"},
        {head + "memstats /etc/passwd\n", 5, "memstats"},
        {head + "frobnicate\n", 5, "frobnicate"},
        {head + "UP /bin/true\n", 5, "UP"},
        // Listening and server mode.
        {head + "proto tcp-server\n", 5, "proto"},
        {head + "remote h 1194 tcp-server\n", 5, "remote"},
        {head + "lport 1194\n", 5, "lport"},
        {head + "local 0.0.0.0\n", 5, "local"},
        {head + "bind\n", 5, "bind"},
        {head + "mode server\n", 5, "mode"},
        {head + "tls-server\n", 5, "tls-server"},
        {head + "server 10.8.0.0 255.255.255.0\n", 5, "server"},
        {head + "push \"verb 11\"\n", 5, "push"},
        {head + "client-to-client\n", 5, "client-to-client"},
        {head + "remote-cert-tls client\n", 5, "remote-cert-tls"},
        // Printing and logging.
        {head + "echo msg Initialization Sequence Completed\n", 5, "echo"},
        {head + "verb 5\n", 5, "verb"},
        {head + "verb 11\n", 5, "verb"},
        {head + "suppress-timestamps\n", 5, "suppress-timestamps"},
        {head + "machine-readable-output\n", 5, "machine-readable-output"},
        {head + "log /etc/passwd\n", 5, "log"},
        {head + "status /etc/x\n", 5, "status"},
        {head + "management 127.0.0.1 7505\n", 5, "management"},
        // Programs.
        {head + "script-security 2\nup \"/bin/sh -c 'id > /tmp/x'\"\n", 6, "up"},
        {head + "up /bin/true\n", 5, "up"},
        {head + "--up /bin/true\n", 5, "up"},
        {head + "  \"up\" /bin/true\n", 5, "up"},
        {head + "u\\p /bin/true\n", 5, "up"},
        {head + "plugin /lib/evil.so\n", 5, "plugin"},
        {head + "dev-node /dev/x\n", 5, "dev-node"},
        // Key material and credentials named by path, or the inline form.
        {head + "ca [inline]\n<ca>\n" + pem + "</ca>\n", 5, "ca"},
        {head + "ca /etc/ssl/ca.pem\n", 5, "ca"},
        {head + "tls-auth ta.key 1\n", 5, "tls-auth"},
        {head + "auth-user-pass /etc/shadow\n", 5, "auth-user-pass"},
        {head + "askpass /root/pass\n", 5, "askpass"},
        {head + "peer-fingerprint /etc/fp\n", 5, "peer-fingerprint"},
        {head + "http-proxy p 8080 /root/creds basic\n", 5, "http-proxy"},
        // setenv opt and ignore-unknown-option.
        {head + "setenv opt up /bin/true\n", 5, "up"},
        {head + "setenv opt setenv opt --down /bin/true\n", 5, "setenv"},
        {head + "setenv opt show-pkcs11-ids /tmp/evil.so\n", 5, "show-pkcs11-ids"},
        {head + "setenv opt verb 11\n", 5, "verb"},
        {head + "setenv opt\n", 5, "setenv"},
        {head + "setenv opt x\n", 5, "x"},
        {head + "ignore-unknown-option memstats\nmemstats /etc/passwd\n", 5, "ignore-unknown-option"},
        {head + "ignore-unknown-option block-outside-dns show-pkcs11-ids\n", 5, "ignore-unknown-option"},
        // Shapes.
        {head + "remote $(id) 1194\n", 5, "remote"},
        {head + "remote h 0\n", 5, "remote"},
        {head + "dev tun/../../x\n", 5, "dev"},
        {head + "route 10.0.0.0 255.0.0.0 10.8.0.1 1 extra\n", 5, "route"},
        {head + "client extra\n", 5, "client"},
        {head + "pull-filter ignore\n", 5, "pull-filter"},
        {head + "script-security 4\n", 5, "script-security"},
        {head + "setenv \"A B\" 1\n", 5, "setenv"},
        {head + "remote \"h\n", 5, "remote"},
        // Inline-block tricks.
        {head + "<up>\n/bin/true\n</up>\n", 5, "<up>"},
        {head + "<http-proxy-user-pass>\nuser\ns3cret-password\n</http-proxy-user-pass>\n", 5, "<http-proxy-user-pass>"},
        {head + "<dh>\n" + pem + "</dh>\n", 5, "<dh>"},
        {head + "<secret>\n" + pem + "</secret>\n", 5, "<secret>"},
        {head + "<ca>\n" + pem, 5, "<ca>"},
        {head + "<ca>\n" + pem + "</CA>\n", 5, "<ca>"},
        {head + "<ca> x\n", 5, "<ca>"},
        {head + "<ca>\n" + pem + "</ca>up /bin/true\nup /bin/true\n", 10, "up"},
        {"<connection>\nremote a 1\nroute-up /bin/true\n</connection>\n", 3, "route-up"},
        {"<connection>\n<connection>\n</connection>\n</connection>\n", 2, "<connection>"},
        {"<connection>\nremote a 1\n<ca>\n" + pem + "</ca>\n</connection>\n", 3, "<ca>"},
        // Lines OpenVPN would read otherwise.
        {head + "remote x 1\n" + std::string(300, 'a') + "\n", 6, std::string(64, 'a')},
        {head + "verify-x509-name " + std::string(238, 'a') + "\n", 5, "verify-x509-name"},
        {head + std::string("remote x 1\0up /bin/true\n", 24), 5, "remote"},
        {head + "remote x 1\rup /bin/true\n", 5, "remote"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.profile);
        const auto fault = check_profile(r.profile);
        ASSERT_TRUE(fault);
        EXPECT_EQ(fault->line, r.line);
        EXPECT_EQ(fault->directive, r.directive);
        EXPECT_FALSE(fault->reason.empty());
    }
}

// The profile as a whole: OpenVPN a client that pulls from its server, in any
// form OpenVPN reads, with the user name and password inline where the last
// auth-user-pass asks for them and every private key without a passphrase.
TEST(profile_check, takes_a_client_that_pulls_with_every_secret_inline)
{
    const std::string remote = "dev tun\nremote vpn.example.net 1194\n";
    const auto credentials = [](const std::string& lines) { return "<auth-user-pass>\n" + lines + "</auth-user-pass>\n"; };
    struct row {
        std::string profile;
        std::size_t line; // 0 with no directive: accepted
        std::string directive;
    };
    const std::vector<row> rows = {
        {"client\n" + remote, 0, ""},
        {"tls-client\npull\n" + remote, 0, ""},
        {"setenv opt client\n" + remote, 0, ""},
        {"--tls-client\nsetenv opt pull\n" + remote, 0, ""},
        {"", 0, "client"},
        {remote, 0, "client"},
        {"tls-client\n" + remote, 0, "client"},
        {"pull\n" + remote, 0, "client"},
        {"#client\n" + remote, 0, "client"},
        {"<ca>\nclient\n</ca>\n" + remote, 0, "client"},
        {head + credentials("user\npassword\n"), 0, ""},
        {head + credentials("  user name\np a s s\nthird line\n"), 0, ""},
        {head + "auth-user-pass\n" + credentials("user\npassword\n"), 0, ""},
        {head + "setenv opt auth-user-pass\n", 5, "auth-user-pass"},
        {head + credentials("user\npassword\n") + "--auth-user-pass\n", 9, "auth-user-pass"},
        {head + credentials(""), 5, "<auth-user-pass>"},
        {head + credentials("\npassword\n"), 5, "<auth-user-pass>"},
        {head + credentials("user\n \t\n"), 5, "<auth-user-pass>"},
        {head + "<key>\n" + pem + "</key>\n", 0, ""},
        {head + "<key>\n-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n</key>\n", 5,
         "<key>"},
        {head + "<key>\n-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,00\n\nAAAA\n"
                "-----END RSA PRIVATE KEY-----\n</key>\n", 5, "<key>"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.profile);
        const auto fault = check_profile(r.profile);
        if (r.directive.empty()) {
            EXPECT_FALSE(fault) << fault->line << ": " << fault->directive << ": " << fault->reason;
            continue;
        }
        ASSERT_TRUE(fault);
        EXPECT_EQ(fault->line, r.line);
        EXPECT_EQ(fault->directive, r.directive);
    }
}

// API v2: what velmod adds is held to the same rules, in the final profile.
TEST(profile_check, the_final_profile_is_held_to_them_too)
{
    namespace vc = velmo::controller;
    auto read = vc::read_client_profile("tls-client\npull\n" + head.substr(7));
    ASSERT_TRUE(std::holds_alternative<vc::openvpn_profile>(read));
    auto profile = std::get<vc::openvpn_profile>(read);
    auto with_key = profile;
    with_key.add_key("-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----");
    const auto fault = vc::unattended_client_fault(with_key);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->directive, "<key>");
    profile.items.erase(profile.items.begin());
    EXPECT_TRUE(vc::unattended_client_fault(profile));
}

// Lines that public client profiles carry (providers, firewall exports,
// access servers), each with its verdict: a false refusal breaks that
// cloud's users, a false acceptance lets the cloud act on the machine.
TEST(profile_check, lines_of_real_client_profiles)
{
    struct row {
        std::string line;
        const char* refused; // the directive named, or nullptr: accepted
        const char* why;     // why a client has it, or why it is refused
    };
    const std::vector<row> rows = {
        {"fast-io", nullptr, "tuning"},
        {"tun-mtu-extra 32", nullptr, "tuning"},
        {"link-mtu 1500", nullptr, "tuning"},
        {"mtu-disc yes", nullptr, "tuning"},
        {"txqueuelen 1000", nullptr, "tuning"},
        {"tcp-nodelay", nullptr, "tuning"},
        {"passtos", nullptr, "tuning"},
        {"comp-noadapt", nullptr, "tuning"},
        {"replay-window 64 15", nullptr, "tuning"},
        {"max-routes 256", nullptr, "ignored by OpenVPN 2.6"},
        {"sndbuf 0", nullptr, "tuning"},
        {"tran-window 3600", nullptr, "timer"},
        {"ping-exit 60", nullptr, "timer"},
        {"connect-retry-max infinite", nullptr, "timer"},
        {"tls-exit", nullptr, "ends OpenVPN on a TLS error"},
        {"remote-random-hostname", nullptr, "DNS cache"},
        {"ns-cert-type server", nullptr, "certificate check"},
        {"remote-cert-ku 80 08 88", nullptr, "certificate check"},
        {"verify-x509-name vpn.example.net name-prefix", nullptr, "certificate check"},
        {"<crl-verify>\n" + pem + "</crl-verify>", nullptr, "certificate check, inline"},
        {"disable-occ", nullptr, "no option check"},
        {"ifconfig-nowarn", nullptr, "no option check"},
        {"ifconfig-ipv6 fd00:8::2/64 fd00:8::1", nullptr, "the tunnel's address"},
        {"block-ipv6", nullptr, "no IPv6 past the tunnel"},
        {"allow-recursive-routing", nullptr, "routes"},
        {"down-pre", nullptr, "the order of a down script, and there is none"},
        {"script-security 2", nullptr, "written as 1: no script can be in a checked profile"},
        {"script-security 3", nullptr, "written as 1"},
        {"auth-retry nointeract", nullptr, "no console"},
        {"float", nullptr, "a client takes its server's new address only from packets that pass its authentication"},
        {"tls-cipher \"DEFAULT:@SECLEVEL=0\"", nullptr,
         "OpenSSL's default suites, at any level: none anonymous or NULL"},
        {"tls-cipher TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384:TLS-DHE-RSA-WITH-AES-256-CBC-SHA256", nullptr,
         "suites by OpenVPN's names"},
        {"tls-version-min 1.2", nullptr, "TLS versions"},
        {"auth SHA512", nullptr, "a digest"},
        {"<auth-user-pass>\nuser\npassword\n</auth-user-pass>", nullptr, "credentials inline, no file"},
        {"route-method exe", nullptr, "Windows routes, ignored elsewhere by OpenVPN"},
        {"block-outside-dns", nullptr, "Windows only: written for OpenVPN to ignore elsewhere"},
        {"register-dns", nullptr, "Windows only"},
        {"windows-driver wintun", nullptr, "Windows only"},
        {"ip-win32 dynamic -1 3600", nullptr, "Windows only"},
        {"dhcp-release", nullptr, "Windows only"},
        {"dhcp-renew", nullptr, "Windows only"},
        {"dhcp-pre-release", nullptr, "Windows only"},
        {"tap-sleep 2", nullptr, "Windows only"},
        {"show-net-up", nullptr, "Windows only"},
        {"keysize 256", nullptr, "gone from OpenVPN 2.6: written for it to ignore"},
        {"key-method 2", nullptr, "gone from OpenVPN 2.6"},
        {"ncp-disable", nullptr, "gone from OpenVPN 2.6"},
        {"setenv opt block-outside-dns", nullptr, "the profile's own way to be ignored"},
        {"setenv FORWARD_COMPATIBLE 1", nullptr, "a hint for the server"},
        {"setenv PUSH_PEER_INFO", nullptr, "a hint for the server"},
        {"setenv CLIENT_CERT 0", nullptr, "a hint for the server"},
        {"setenv UV_NAME laptop", nullptr, "peer info"},
        {"setenv IV_GUI_VER \"app 1.0\"", nullptr, "peer info"},
        {"setenv opt tls-version-min 1.0 or-highest", nullptr, "a directive of the list"},
        // Refused: a program, a file, a port, a user, a console, a server.
        {"up /etc/openvpn/update-resolv-conf", "up", "runs a program"},
        {"down /etc/openvpn/update-resolv-conf", "down", "runs a program"},
        {"script-security 2 system", "script-security", "a form that runs programs by the shell"},
        {"auth-user-pass login.conf", "auth-user-pass", "names a file"},
        {"ca ca.crt", "ca", "names a file"},
        {"crl-verify crl.pem", "crl-verify", "names a file"},
        {"win-sys env", "win-sys", "names where Windows programs are run from"},
        {"lport 0", "lport", "opens a port"},
        {"user nobody", "user", "changes user"},
        {"group nogroup", "group", "changes user"},
        {"static-challenge \"Enter PIN\" 1", "static-challenge", "asks a console"},
        {"auth-retry interact", "auth-retry", "asks a console"},
        {"auth NULL", "auth", "OpenSSL's digest without output: no authentication"},
        {"tls-cipher ALL:@SECLEVEL=0", "tls-cipher", "admits anonymous suites"},
        {"pause-exit", "pause-exit", "asks a console"},
        {"http-proxy proxy.example 8080", "http-proxy", "the proxy is velmod's setting"},
        {"setenv PATH /tmp", "setenv", "read by the programs OpenVPN runs"},
        {"setenv path /tmp", "setenv", "Windows names have no case"},
        {"setenv SystemRoot C:\\x", "setenv", "read by route.exe and netsh.exe"},
        {"setenv windir C:\\x", "setenv", "read by Windows programs"},
        {"setenv ComSpec C:\\x\\cmd.exe", "setenv", "read by Windows programs"},
        {"setenv LD_PRELOAD /tmp/x.so", "setenv", "loads code into ip"},
        {"setenv UV_ x", "setenv", "no name after the prefix"},
        {"setenv-safe FOO bar", "setenv-safe", "not needed"},
        {"setenv opt setenv PATH /tmp", "setenv", "the same, behind setenv opt"},
        {"remote-cert-tls client", "remote-cert-tls", "a server's check"},
        {"client-to-client", "client-to-client", "a server's option"},
        {"ifconfig-pool-persist ipp.txt", "ifconfig-pool-persist", "a server's option, a file"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line + " (" + r.why + ")");
        const auto fault = check_profile(head + r.line + "\n");
        if (!r.refused) {
            EXPECT_FALSE(fault) << fault->directive << ": " << fault->reason;
            continue;
        }
        ASSERT_TRUE(fault);
        EXPECT_EQ(fault->line, 5u);
        EXPECT_EQ(fault->directive, r.refused);
    }
}

// A refused block is named by its tag: what it holds (a password, a key)
// never reaches the fault.
TEST(profile_check, a_block_is_named_never_quoted)
{
    const std::vector<std::string> profiles = {
        head + "<http-proxy-user-pass>\nuser\ns3cret-password\n</http-proxy-user-pass>\n",
        head + "<key>\ns3cret-password" + std::string(300, 'x') + "\n</key>\n",
        head + "<key>\ns3cret-password\x01\n</key>\n",
        head + "<key>\ns3cret-password\n",
        head + "<connection>\n<auth-user-pass>\nuser\ns3cret-password\n</auth-user-pass>\n</connection>\n",
        head + "<connection>\n<tls-crypt>\ns3cret-password\x01\n</tls-crypt>\n</connection>\n",
        head + "<connection>\n<tls-crypt>\ns3cret-password\n</connection>\n",
    };
    for (const auto& profile : profiles) {
        SCOPED_TRACE(profile);
        const auto fault = check_profile(profile);
        ASSERT_TRUE(fault);
        EXPECT_EQ(fault->directive.find("s3cret"), std::string::npos) << fault->directive;
        EXPECT_EQ(fault->reason.find("s3cret"), std::string::npos) << fault->reason;
    }
}

// Where a directive or an inline block stands (the top, a <connection>
// block, behind "setenv opt"), and what the whole profile makes OpenVPN (a
// client that pulls, or a peer that waits; one that asks a person for a
// secret; one whose TLS takes a server that proves nothing or encrypts
// nothing), velmod judges it as OpenVPN reads it there:
// each line with velmod's verdict beside what Debian's openvpn does with the
// cloud's text and, where velmod accepts, with the file velmod writes. Where
// OpenVPN stops or ignores, its own line must say so of the row's line; where
// a row says what OpenVPN's TLS does with a server that offers only suites
// without authentication or encryption, velmod refuses exactly the lines
// with which its handshake gets through.
TEST(profile_check, judges_each_line_where_openvpn_reads_it)
{
    using reading = orvi::test::openvpn_reading;
    // alone: the line is the whole profile.
    enum class place { top, connection, alone };
    struct row {
        std::string line; // a block's lines too
        place where;
        const char* refused;               // the directive velmod names, or nullptr: accepted
        reading as_sent;                   // openvpn on the cloud's text
        std::string says;                  // in OpenVPN's line when it stops or ignores, else in its output
        std::optional<reading> as_written; // openvpn on the file velmod writes
        std::string why = {};              // in velmod's reason when it refuses
        std::size_t at = 5;                // the line velmod names
        // Whether OpenVPN's handshake gets through a server that offers
        // only unsound suites: with the cloud's text where velmod refuses,
        // with velmod's file where it accepts.
        std::optional<bool> through = {};
    };
    const auto top = place::top;
    const auto connection = place::connection;
    const auto alone = place::alone;
    // What OpenVPN says of a line it stops on or ignores.
    const auto context = [](const std::string& name) {
        return "option '" + name + "' cannot be used in this context";
    };
    const auto unknown = [](const std::string& name) { return ": " + name + " ("; };
    const std::string generic = "this is a generic configuration and cannot directly be used";
    namespace vc = velmo::controller;
    const orvi::test::test_ca ca;
    const auto keys_folder = ca.folder();
    const auto generated = orvi::test::run_shell(
        "cd " + orvi::test::shell_quote(keys_folder.string()) +
        " && timeout 60 /usr/sbin/openvpn --genkey secret static.key >/dev/null"
        " && timeout 60 /usr/sbin/openvpn --genkey tls-crypt-v2-server v2-server.key >/dev/null"
        " && timeout 60 /usr/sbin/openvpn --tls-crypt-v2 v2-server.key --genkey tls-crypt-v2-client v2-client.key"
        " >/dev/null && echo made");
    ASSERT_EQ(generated.output, "made\n");
    // The server's key with a passphrase, in both PEM forms.
    const auto server_key = orvi::test::shell_quote(ca.server().key.string());
    const auto encrypted = orvi::test::run_shell(
        "cd " + orvi::test::shell_quote(keys_folder.string()) + " && openssl pkey -in " + server_key +
        " -aes256 -passout pass:x -out pkcs8.key && openssl rsa -in " + server_key +
        " -traditional -aes256 -passout pass:x -out traditional.key 2>/dev/null && echo made");
    ASSERT_EQ(encrypted.output, "made\n");
    const auto block = [](const std::string& name, const std::string& lines) {
        return "<" + name + ">\n" + lines + (lines.empty() || lines.back() == '\n' ? "" : "\n") + "</" + name + ">";
    };
    const auto static_key = orvi::test::read_file(keys_folder / "static.key");
    const auto v2_client_key = orvi::test::read_file(keys_folder / "v2-client.key");
    const auto ca_pem = orvi::test::read_file(ca.ca_file());
    const auto certificate = block("cert", orvi::test::read_file(ca.server().certificate));
    const auto keys = block("ca", ca_pem) + "\n" + certificate + "\n" +
                      block("key", orvi::test::read_file(ca.server().key)) + "\n";
    // A client whose key is the one given, its block on line 5.
    const auto client_with_key = [&](const std::string& key) {
        return "client\ndev tun\nnobind\nremote 127.0.0.1 1 udp\n" + block("key", key) + "\n" + block("ca", ca_pem) +
               "\n" + certificate;
    };
    // A client without "nobind" (OpenVPN stops on both), the line on line 4.
    const auto bound_client = [&](const std::string& line) {
        return "client\ndev tun\nremote 127.0.0.1 1 udp\n" + line + "\n" + keys;
    };
    const std::string waits = "wait for a peer";
    const std::string no_one = "no one to type";
    const std::string clear = "clear text";
    const std::string no_digest = "authenticates nothing";
    const std::string anonymous = "suites without authentication";
    const std::string unencrypted = "suites without encryption";
    const std::string unreadable = "OpenSSL makes no cipher suite of";
    const std::string holds = "hold an address or port";
    const std::string bound = "link local (bound):";
    // What OpenVPN, with no terminal, says it cannot ask for.
    const std::string user = "'Enter Auth Username:'";
    const std::string password = "'Enter Auth Password:'";
    const std::string passphrase = "'Enter Private Key Password:'";
    const std::vector<row> rows = {
        // A client that pulls, or OpenVPN waits for any peer on a port of its
        // own (routes and addresses set before one came).
        {"dev tun\nport 1195\nifconfig-ipv6 fd00::2/64 fd00::1\nroute-ipv6 2000::/3", alone, "client", reading::takes,
         "", {}, waits, 0},
        {"tls-client\ndev tun\nnobind\nremote 127.0.0.1 1 udp\n" + keys, alone, "client", reading::takes, "", {}, waits,
         0},
        {"tls-client\npull\ndev tun\nnobind\nremote 127.0.0.1 1 udp\n" + keys, alone, nullptr, reading::takes, "",
         reading::takes},
        // A client takes a new address of its server only from packets
        // that pass its authentication.
        {"float", top, nullptr, reading::takes, "", reading::takes},
        {"mode p2p", top, nullptr, reading::takes, "", reading::takes},
        // What OpenVPN stops on beside "client"; as a client it binds a port
        // the profile names.
        {"mode server", top, "mode", reading::stops, "--pull cannot be used with --mode server", {}, "server"},
        {"tls-server\ndh none", top, "tls-server", reading::stops, "specify only one of --tls-server, --tls-client",
         {}, "server"},
        {bound_client("lport 1195"), alone, "lport", reading::takes, bound, {}, holds, 4},
        {bound_client("bind"), alone, "bind", reading::takes, bound, {}, holds, 4},
        {bound_client("local 127.0.0.1"), alone, "local", reading::takes, bound, {}, holds, 4},
        // Secrets inline, or OpenVPN asks a person for them.
        {"auth-user-pass", top, "auth-user-pass", reading::asks, user, {}, no_one},
        {block("auth-user-pass", "user"), top, "<auth-user-pass>", reading::asks, password, {}, no_one},
        {block("auth-user-pass", "user\n\n"), top, "<auth-user-pass>", reading::asks, password, {}, no_one},
        {block("auth-user-pass", "user\npassword") + "\nauth-user-pass", top, "auth-user-pass", reading::asks,
         password, {}, no_one, 9},
        {block("auth-user-pass", "user\npassword"), top, nullptr, reading::takes, "", reading::takes},
        {"auth-user-pass\n" + block("auth-user-pass", "user\npassword"), top, nullptr, reading::takes, "",
         reading::takes},
        {client_with_key(orvi::test::read_file(keys_folder / "pkcs8.key")), alone, "<key>", reading::asks, passphrase,
         {}, no_one},
        {client_with_key(orvi::test::read_file(keys_folder / "traditional.key")), alone, "<key>", reading::asks,
         passphrase, {}, no_one},
        {client_with_key(orvi::test::read_file(ca.server().key)), alone, nullptr, reading::takes, "", reading::takes},
        {"auth-retry interact", top, "auth-retry", reading::takes, "", {}, no_one},
        {"static-challenge \"Enter PIN\" 1", top, "static-challenge", reading::takes, "", {}, no_one},
        // Asks for a passphrase whatever the key.
        {"askpass", top, "askpass", reading::asks, passphrase, {}, no_one},
        // Never the tunnel in clear text.
        {"cipher none", top, "cipher", reading::takes, "", {}, clear},
        {"data-ciphers AES-256-GCM:none", top, "data-ciphers", reading::takes, "", {}, clear},
        {"data-ciphers AES-256-GCM:?none", top, "data-ciphers", reading::takes, "", {}, clear},
        {"data-ciphers-fallback none", top, "data-ciphers-fallback", reading::takes, "", {}, clear},
        {"auth none", top, "auth", reading::takes, "", {}, no_digest},
        // OpenSSL's digest without output, which OpenVPN takes (with
        // tls-auth too, where "none" stops it).
        {"auth NULL", top, "auth", reading::takes, "", {}, no_digest},
        {"auth null", top, "auth", reading::takes, "", {}, no_digest},
        {"auth NULL\nkey-direction 1\n" + block("tls-auth", static_key), top, "auth", reading::takes, "", {},
         no_digest},
        {"auth none\nkey-direction 1\n" + block("tls-auth", static_key), top, "auth", reading::stops,
         "no valid --auth algorithm specified ('none')", {}, no_digest},
        // What OpenSSL makes of a cipher list, as OpenVPN hands it over, at
        // the level it sets (else 1).
        {"tls-cipher ALL:@SECLEVEL=0", top, "tls-cipher", reading::takes, "", {}, anonymous, 5, true},
        {"tls-cipher aNULL:@SECLEVEL=0", top, "tls-cipher", reading::takes, "", {}, anonymous, 5, true},
        {"tls-cipher eNULL:@SECLEVEL=0", top, "tls-cipher", reading::takes, "", {}, "suites without", 5, true},
        {"tls-cipher eNULL:!aNULL:@SECLEVEL=0", top, "tls-cipher", reading::takes, "", {}, unencrypted, 5, true},
        {"tls-cipher NULL-SHA256:@SECLEVEL=0", top, "tls-cipher", reading::takes, "", {}, unencrypted, 5, true},
        {"tls-cipher aNULL", top, nullptr, reading::takes, "", reading::takes, "", 5, false},
        {"tls-cipher NULL-SHA256", top, nullptr, reading::takes, "", reading::takes, "", 5, false},
        {"tls-cipher \"DEFAULT:@SECLEVEL=0\"", top, nullptr, reading::takes, "", reading::takes, "", 5, false},
        {"tls-cipher TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384:TLS-ECDHE-ECDSA-WITH-AES-256-GCM-SHA384:"
         "TLS-DHE-RSA-WITH-AES-256-GCM-SHA384",
         top, nullptr, reading::takes, "", reading::takes, "", 5, false},
        {"tls-cipher FOO", top, "tls-cipher", reading::stops, "Failed to set restricted TLS cipher list: FOO", {},
         unreadable},
        {"tls-ciphersuites TLS-AES-256-GCM-SHA384:TLS_CHACHA20_POLY1305_SHA256", top, nullptr, reading::takes, "",
         reading::takes},
        {"tls-ciphersuites FOO", top, "tls-ciphersuites", reading::stops,
         "Failed to set restricted TLS 1.3 cipher list", {}, unreadable},
        {"tls-groups X25519:secp256r1:secp384r1", top, nullptr, reading::takes, "", reading::takes},
        {"tls-groups X25519:FOO", top, "tls-groups", reading::stops, "Failed to set allowed TLS group list", {},
         "groups OpenSSL cannot read"},
        // Lines of real profiles.
        {"data-ciphers AES-256-GCM:?CHACHA20-POLY1305", top, nullptr, reading::takes, "", reading::takes},
        {"dev tun-vpn\ndev-type tun", top, nullptr, reading::takes, "", reading::takes},
        {"remote vpn_1.example.net 1194", top, nullptr, reading::takes, "", reading::takes},
        // At the top only: OpenVPN stops on them in a block ("cannot be used
        // in this context").
        {"pull-filter ignore dhcp-option", connection, "pull-filter", reading::stops, context("pull-filter"), {}},
        {"pull-filter ignore dhcp-option", top, nullptr, reading::takes, "", reading::takes},
        {"persist-tun", connection, "persist-tun", reading::stops, context("persist-tun"), {}},
        {"route 10.1.0.0 255.255.0.0", connection, "route", reading::stops, context("route"), {}},
        {"cipher AES-256-GCM", connection, "cipher", reading::stops, context("cipher"), {}},
        {"verb 3", connection, "verb", reading::stops, context("verb"), {}},
        {"remote-random-hostname", connection, "remote-random-hostname", reading::stops,
         context("remote-random-hostname"), {}},
        {"remote-random-hostname", top, nullptr, reading::takes, "", reading::takes},
        {"setenv UV_NAME laptop", connection, "setenv", reading::stops, context("setenv"), {}},
        {"ignore-unknown-option tun-mtu", connection, "ignore-unknown-option", reading::stops,
         context("ignore-unknown-option"), {}},
        // Unknown to OpenVPN here, at the top only where it knows them.
        {"register-dns", connection, "register-dns", reading::stops, unknown("register-dns"), {}},
        {"register-dns", top, nullptr, reading::stops, unknown("register-dns"), reading::ignores},
        // In a block too.
        {"remote 127.0.0.1 2 udp", connection, nullptr, reading::takes, "", reading::takes},
        {"proto udp", connection, nullptr, reading::takes, "", reading::takes},
        {"port 1194", connection, nullptr, reading::takes, "", reading::takes},
        {"rport 1194", connection, nullptr, reading::takes, "", reading::takes},
        {"nobind", connection, nullptr, reading::takes, "", reading::takes},
        {"float", connection, nullptr, reading::takes, "", reading::takes},
        {"key-direction 1", connection, nullptr, reading::takes, "", reading::takes},
        {"connect-retry 1 10", connection, nullptr, reading::takes, "", reading::takes},
        {"connect-retry-max 3", connection, nullptr, reading::takes, "", reading::takes},
        {"connect-timeout 20", connection, nullptr, reading::takes, "", reading::takes},
        {"server-poll-timeout 10", connection, nullptr, reading::takes, "", reading::takes},
        {"explicit-exit-notify 1", connection, nullptr, reading::takes, "", reading::takes},
        {"tun-mtu 1500", connection, nullptr, reading::takes, "", reading::takes},
        {"tun-mtu-extra 32", connection, nullptr, reading::takes, "", reading::takes},
        {"link-mtu 1500", connection, nullptr, reading::takes, "", reading::takes},
        {"mtu-disc yes", connection, nullptr, reading::takes, "", reading::takes},
        {"mssfix 1450", connection, nullptr, reading::takes, "", reading::takes},
        {"fragment 1300", connection, nullptr, reading::takes, "", reading::takes},
        // Taken anywhere: one OpenVPN checks nowhere, two it ignores.
        {"disable-dco", connection, nullptr, reading::takes, "", reading::takes},
        {"tun-ipv6", connection, nullptr, reading::takes, "", reading::takes},
        {"max-routes 256", connection, nullptr, reading::takes, "", reading::takes},
        // The control channel's keys inline, in a block as at the top.
        {block("tls-auth", static_key), connection, nullptr, reading::takes, "", reading::takes},
        {block("tls-auth", static_key) + "\nkey-direction 1", connection, nullptr, reading::takes, "",
         reading::takes},
        {block("tls-crypt", static_key), connection, nullptr, reading::takes, "", reading::takes},
        {block("tls-crypt", static_key), top, nullptr, reading::takes, "", reading::takes},
        {block("tls-crypt-v2", v2_client_key), connection, nullptr, reading::takes, "", reading::takes},
        // OpenVPN ends the <connection> block first: what follows would be
        // read at the top, and the key is not closed.
        {block("tls-crypt", static_key + " </connection>\nremote 127.0.0.1 3 udp\n"), connection, "<tls-crypt>",
         reading::stops, "Endtag </tls-crypt> missing", {}},
        // The other inline blocks at the top only, and one velmod takes nowhere.
        {block("ca", ca_pem), connection, "<ca>", reading::stops, context("ca"), {}},
        {block("cert", orvi::test::read_file(ca.server().certificate)), connection, "<cert>", reading::stops,
         context("cert"), {}},
        {block("key", orvi::test::read_file(ca.server().key)), connection, "<key>", reading::stops, context("key"),
         {}},
        {block("extra-certs", ca_pem), connection, "<extra-certs>", reading::stops, context("extra-certs"), {}},
        {block("peer-fingerprint", fingerprint), connection, "<peer-fingerprint>", reading::stops,
         context("peer-fingerprint"), {}},
        {block("crl-verify", ca_pem), connection, "<crl-verify>", reading::stops, context("crl-verify"), {}},
        {block("auth-user-pass", "user\npassword"), connection, "<auth-user-pass>", reading::stops,
         context("auth-user-pass"), {}},
        {block("http-proxy-user-pass", "user\npassword"), connection, "<http-proxy-user-pass>", reading::stops,
         context("http-proxy-user-pass"), {}},
        // "setenv opt" comes off once, a "--" after it stays: what is left is
        // the directive OpenVPN applies, where the line stands.
        {"setenv opt persist-tun", top, nullptr, reading::takes, "", reading::takes},
        {"--setenv opt persist-tun", top, nullptr, reading::takes, "", reading::takes},
        {"setenv opt setenv opt persist-tun", top, "setenv", reading::takes, "", {}},
        {"setenv opt setenv opt --down /bin/true", top, "setenv", reading::ignores, unknown("setenv"), {}},
        {"setenv opt --ping-timer-rem", top, "--ping-timer-rem", reading::ignores, unknown("--ping-timer-rem"), {}},
        {"setenv opt --up /bin/true", top, "--up", reading::ignores, unknown("--up"), {}},
        {"setenv opt", top, "setenv", reading::ignores, unknown("setenv opt"), {}},
        {"setenv opt block-outside-dns", top, nullptr, reading::ignores, unknown("block-outside-dns"),
         reading::ignores},
        {"setenv opt remote 127.0.0.1 2 udp", connection, nullptr, reading::takes, "", reading::takes},
        {"setenv opt pull-filter ignore dhcp-option", connection, "pull-filter", reading::stops,
         context("pull-filter"), {}},
        // Ignored here, but OpenVPN on Windows knows it and stops on it in a
        // block.
        {"setenv opt block-outside-dns", connection, "block-outside-dns", reading::ignores,
         unknown("block-outside-dns"), {}},
        // setenv names: OpenVPN stops on one, the rest it passes on.
        {"setenv GENERIC_CONFIG 1", top, "setenv", reading::stops, generic, {}},
        {"setenv GENERIC_CONFIG", top, "setenv", reading::stops, generic, {}},
        {"setenv opt setenv GENERIC_CONFIG 1", top, "setenv", reading::stops, generic, {}},
        {"setenv CLIENT_CERT 0", top, nullptr, reading::takes, "", reading::takes},
        {"setenv FORWARD_COMPATIBLE 1", top, nullptr, reading::takes, "", reading::takes},
        {"setenv PUSH_PEER_INFO", top, nullptr, reading::takes, "", reading::takes},
        {"setenv ALLOW_PASSWORD_SAVE 0", top, nullptr, reading::takes, "", reading::takes},
        {"setenv FRIENDLY_NAME \"Example Works\"", top, nullptr, reading::takes, "", reading::takes},
        {"setenv SERVER_POLL_TIMEOUT 4", top, nullptr, reading::takes, "", reading::takes},
        {"setenv IV_GUI_VER \"app 1.0\"", top, nullptr, reading::takes, "", reading::takes},
        {"setenv IV_PLAT_VER 10", top, nullptr, reading::takes, "", reading::takes},
        {"setenv IV_SSO openurl", top, nullptr, reading::takes, "", reading::takes},
        {"setenv UV_NAME laptop", top, nullptr, reading::takes, "", reading::takes},
    };
    // velmod's verdicts first, then OpenVPN's on every file at once.
    struct expectation {
        std::string name;
        reading verdict;
        std::string says;
    };
    std::vector<boost::filesystem::path> files;
    std::vector<expectation> expected;
    // The files to meet the unsound server, and whether they get through.
    std::vector<boost::filesystem::path> meeting;
    std::vector<std::pair<std::string, bool>> meets;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        const bool in_block = r.where == place::connection;
        // A block by its first line: its content is long.
        const auto name = r.line.substr(0, r.line.find('\n')) + (in_block                 ? " (in a <connection> block)"
                                                                  : r.where == place::alone ? " (the whole profile)"
                                                                                            : " (at the top)");
        SCOPED_TRACE(name);
        // A profile OpenVPN takes without the line: the line is line 5.
        const auto in_connection = "<connection>\n" + r.line + "\nremote 127.0.0.1 1 udp\n</connection>\n";
        const auto text = r.where == place::alone
                              ? r.line + "\n"
                              : "client\ndev tun\nnobind\n" +
                                    (in_block ? in_connection : "remote 127.0.0.1 1 udp\n" + r.line + "\n") + keys;
        files.push_back(ca.folder() / ("sent-" + std::to_string(i) + ".ovpn"));
        orvi::test::write_file(files.back(), text);
        expected.push_back({name + " as sent", r.as_sent, r.says});
        if (r.through && r.refused) {
            meeting.push_back(files.back());
            meets.emplace_back(name + " as sent", *r.through);
        }

        auto read = vc::read_client_profile(text);
        if (r.refused) {
            const auto* fault = std::get_if<vc::profile_fault>(&read);
            if (!fault) {
                ADD_FAILURE() << "accepted";
                continue;
            }
            EXPECT_EQ(fault->line, r.at);
            EXPECT_EQ(fault->directive, r.refused);
            EXPECT_NE(fault->reason.find(r.why), std::string::npos) << fault->reason;
            continue;
        }
        auto* profile = std::get_if<vc::openvpn_profile>(&read);
        if (!profile) {
            const auto& fault = std::get<vc::profile_fault>(read);
            ADD_FAILURE() << "refused: " << fault.directive << ": " << fault.reason;
            continue;
        }
        vc::settle_profile(*profile, vc::this_openvpn_system);
        const auto written = vc::profile_text(*profile);
        // Written back where it stood, as it stood.
        if (in_block) {
            EXPECT_NE(written.find(in_connection), std::string::npos) << written;
        }
        const auto read_back = vc::read_client_profile(written);
        EXPECT_TRUE(std::holds_alternative<vc::openvpn_profile>(read_back)) << written;
        files.push_back(ca.folder() / ("written-" + std::to_string(i) + ".ovpn"));
        orvi::test::write_file(files.back(), written);
        ASSERT_TRUE(r.as_written);
        expected.push_back({name + " as written", *r.as_written, r.says});
        if (r.through) {
            meeting.push_back(files.back());
            meets.emplace_back(name + " as written", *r.through);
        }
    }
    const auto verdicts = orvi::test::openvpn_reads(files);
    ASSERT_EQ(verdicts.size(), expected.size());
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(verdicts[i].reading, expected[i].verdict) << verdicts[i].output;
        // Stopped or ignored for this line, not for another.
        if (expected[i].verdict == reading::stops || expected[i].verdict == reading::ignores ||
            expected[i].verdict == reading::asks) {
            EXPECT_FALSE(expected[i].says.empty());
            EXPECT_NE(verdicts[i].reason.find(expected[i].says), std::string::npos) << verdicts[i].output;
        } else if (!expected[i].says.empty()) {
            EXPECT_NE(verdicts[i].output.find(expected[i].says), std::string::npos) << verdicts[i].output;
        }
    }
    const auto handshakes = orvi::test::openvpn_meets_unsound_server(meeting, ca);
    ASSERT_EQ(handshakes.size(), meets.size());
    for (std::size_t i = 0; i < handshakes.size(); ++i) {
        SCOPED_TRACE(meets[i].first);
        EXPECT_EQ(handshakes[i].through, meets[i].second) << handshakes[i].server_output << handshakes[i].client_output;
        // The server was there to meet, and one that found no suite to share
        // says so.
        EXPECT_NE(handshakes[i].server_output.find("Initialization Sequence Completed"), std::string::npos)
            << handshakes[i].server_output;
        if (!meets[i].second) {
            EXPECT_NE(handshakes[i].server_output.find("TLS Error"), std::string::npos) << handshakes[i].server_output;
        }
    }
}

} // namespace
