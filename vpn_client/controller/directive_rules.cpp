#include "vpn_client/controller/directive_rules.hpp"

#include <algorithm>
#include <initializer_list>

#include <boost/asio/ip/address.hpp>

#include "vpn_client/controller/profile.hpp"

namespace velmo::controller {

namespace {

using shape = argument_shape;

bool digits(const std::string& value)
{
    return !value.empty() && value.size() <= 10 &&
           std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

shape number(unsigned long long least, unsigned long long most)
{
    return [least, most](const std::string& value) {
        if (!digits(value)) {
            return false;
        }
        const auto n = std::stoull(value);
        return n >= least && n <= most;
    };
}

shape one_of(std::initializer_list<const char*> words)
{
    return [list = std::vector<std::string>(words.begin(), words.end())](const std::string& value) {
        return std::find(list.begin(), list.end(), value) != list.end();
    };
}

shape either(shape a, shape b)
{
    return [a, b](const std::string& value) { return a(value) || b(value); };
}

// Letters, digits and the characters given, 1 to 128 of them.
shape word_of(const std::string& others)
{
    return [others](const std::string& value) {
        return !value.empty() && value.size() <= 128 && std::all_of(value.begin(), value.end(), [&](char c) {
                   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          others.find(c) != std::string::npos;
               });
    };
}

// Printable text: no control character; blanks and quotes are the writer's,
// the length OpenVPN's line limit.
bool text(const std::string& value)
{
    return !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

bool ipv4(const std::string& value)
{
    boost::system::error_code error;
    boost::asio::ip::make_address_v4(value, error);
    return !error;
}

bool ipv6(const std::string& value)
{
    boost::system::error_code error;
    boost::asio::ip::make_address_v6(value, error);
    return !error;
}

bool ipv6_network(const std::string& value)
{
    const auto slash = value.find('/');
    return slash != std::string::npos && ipv6(value.substr(0, slash)) && number(0, 128)(value.substr(slash + 1));
}

// Hex byte pairs with colons: a SHA-256 fingerprint or longer.
bool fingerprint(const std::string& value)
{
    if (value.size() < 95 || value.size() > 191 || value.size() % 3 != 2) {
        return false;
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (i % 3 == 2 ? c != ':' : !hex) {
            return false;
        }
    }
    return true;
}

// A variable of setenv that no program OpenVPN starts reads (its
// environment goes to route, ip, netsh and the others): the peer-info names
// a server reads and the hints client profiles carry for it. Never "opt":
// that form is the directive it carries. Never GENERIC_CONFIG: OpenVPN stops
// on it ("a generic configuration").
bool variable(const std::string& value)
{
    static const std::vector<std::string> names = {"CLIENT_CERT",         "FORWARD_COMPATIBLE", "PUSH_PEER_INFO",
                                                   "ALLOW_PASSWORD_SAVE", "FRIENDLY_NAME",      "SERVER_POLL_TIMEOUT",
                                                   "IV_GUI_VER",          "IV_PLAT_VER",        "IV_SSO"};
    if (std::find(names.begin(), names.end(), value) != names.end()) {
        return true;
    }
    return value.size() > 3 && value.compare(0, 3, "UV_") == 0 && word_of("_")(value);
}

// A whole number from least to most, a minus sign allowed.
shape signed_number(long long least, long long most)
{
    return [least, most](const std::string& value) {
        const bool negative = !value.empty() && value.front() == '-';
        const auto magnitude = value.substr(negative ? 1 : 0);
        if (!digits(magnitude)) {
            return false;
        }
        const auto n = static_cast<long long>(std::stoull(magnitude));
        return (negative ? -n : n) >= least && (negative ? -n : n) <= most;
    };
}

const shape proto = one_of({"udp", "tcp", "tcp-client", "udp4", "udp6", "tcp4", "tcp6", "tcp4-client", "tcp6-client"});
const shape host = is_host;
const shape port = is_port;
const shape seconds = number(0, 1000000000);
const shape cipher = word_of("-_");
const shape cipher_list = word_of("-_:+!@=.");

// Data ciphers by name, each with OpenVPN's optional mark "?" or without.
bool data_cipher_list(const std::string& value)
{
    if (value.empty() || value.size() > 1024) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const auto end = value.find(':', start);
        auto name = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!name.empty() && name.front() == '?') {
            name.erase(0, 1);
        }
        if (!cipher(name)) {
            return false;
        }
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

const shape tls_version = one_of({"1.0", "1.1", "1.2", "1.3"});
const shape gateway = either(ipv4, one_of({"vpn_gateway", "net_gateway", "remote_host", "default"}));
const shape gateway_flag = one_of({"local", "autolocal", "def1", "bypass-dhcp", "bypass-dns", "block-local", "ipv6",
                                   "!ipv4"});

} // namespace

const std::vector<directive_rule>& directive_rules()
{
    static const std::vector<directive_rule> table = {
        {"client", 0, 0, {}},
        {"tls-client", 0, 0, {}},
        {"pull", 0, 0, {}},
        // OpenVPN's mode of every client.
        {"mode", 1, 1, {one_of({"p2p"})}},
        // An interface name of tun or tap and what follows it, at most
        // Linux's 15 characters.
        {"dev", 1, 1, {[](const std::string& v) {
             return (v.compare(0, 3, "tun") == 0 || v.compare(0, 3, "tap") == 0) && v.size() <= 15 &&
                    (v.size() == 3 || word_of("-_")(v.substr(3)));
         }}},
        {"dev-type", 1, 1, {one_of({"tun", "tap"})}},
        {"topology", 1, 1, {one_of({"net30", "p2p", "subnet"})}},
        {"proto", 1, 1, {proto}},
        {"remote", 1, 3, {host, port, either(proto, one_of({"stunnel"}))}},
        {"port", 1, 1, {port}},
        {"rport", 1, 1, {port}},
        {"remote-random", 0, 0, {}},
        {"resolv-retry", 1, 1, {either(one_of({"infinite"}), seconds)}},
        {"nobind", 0, 0, {}},
        {"persist-key", 0, 0, {}},
        {"persist-tun", 0, 0, {}},
        {"persist-remote-ip", 0, 0, {}},
        // A client takes a new address of its server only from packets that
        // pass its authentication (UDP only).
        {"float", 0, 0, {}},
        {"remote-cert-tls", 1, 1, {one_of({"server"})}},
        {"remote-cert-ku", 1, 6, {word_of("")}},
        {"remote-cert-eku", 1, 1, {text}},
        {"verify-x509-name", 1, 2, {text, one_of({"name", "name-prefix", "subject"})}},
        {"peer-fingerprint", 1, 1, {fingerprint}},
        {"cipher", 1, 1, {cipher}},
        {"data-ciphers", 1, 1, {data_cipher_list}},
        {"ncp-ciphers", 1, 1, {data_cipher_list}},
        {"data-ciphers-fallback", 1, 1, {cipher}},
        {"auth", 1, 1, {cipher}},
        {"tls-version-min", 1, 2, {tls_version, one_of({"or-highest"})}},
        {"tls-version-max", 1, 1, {tls_version}},
        {"tls-cipher", 1, 1, {cipher_list}},
        {"tls-ciphersuites", 1, 1, {cipher_list}},
        {"tls-groups", 1, 1, {cipher_list}},
        {"ecdh-curve", 1, 1, {cipher}},
        {"tls-cert-profile", 1, 1, {one_of({"legacy", "preferred", "suiteb"})}},
        {"key-direction", 1, 1, {one_of({"0", "1"})}},
        {"compress", 0, 1, {one_of({"lzo", "lz4", "lz4-v2", "stub", "stub-v2", "migrate"})}},
        {"comp-lzo", 0, 1, {one_of({"yes", "no", "adaptive"})}},
        {"allow-compression", 1, 1, {one_of({"yes", "no", "asym"})}},
        {"verb", 1, 1, {number(0, 4)}},
        {"mute", 1, 1, {seconds}},
        {"mute-replay-warnings", 0, 0, {}},
        // Above 1 written as 1: a checked profile holds no script.
        {"script-security", 1, 1, {number(0, 3)}},
        {"route", 1, 4, {either(host, one_of({"vpn_gateway", "net_gateway", "remote_host"})),
                         either(ipv4, one_of({"default"})), gateway, either(number(0, 65535), one_of({"default"}))}},
        {"route-ipv6", 1, 3, {ipv6_network, either(ipv6, one_of({"default"})), number(0, 65535)}},
        {"route-gateway", 1, 1, {either(ipv4, one_of({"dhcp"}))}},
        {"route-metric", 1, 1, {number(0, 65535)}},
        {"route-delay", 0, 2, {seconds}},
        {"route-nopull", 0, 0, {}},
        {"allow-pull-fqdn", 0, 0, {}},
        {"pull-filter", 2, 2, {one_of({"accept", "ignore", "reject"}), text}},
        {"redirect-gateway", 0, 8, {gateway_flag}},
        {"redirect-private", 0, 8, {gateway_flag}},
        {"dhcp-option", 1, 3, {one_of({"DOMAIN", "DOMAIN-SEARCH", "ADAPTER_DOMAIN_SUFFIX", "DNS", "DNS6", "WINS", "NBDD",
                                       "NTP", "NBT", "NBS", "DISABLE-NBT", "PROXY_HTTP"}),
                               word_of("-_.:")}},
        {"reneg-sec", 1, 2, {seconds}},
        {"reneg-bytes", 1, 1, {number(0, 1ull << 62)}},
        {"reneg-pkts", 1, 1, {number(0, 1ull << 62)}},
        {"hand-window", 1, 1, {seconds}},
        {"tls-timeout", 1, 1, {seconds}},
        {"ping", 1, 1, {seconds}},
        {"ping-restart", 1, 1, {seconds}},
        {"ping-timer-rem", 0, 0, {}},
        {"keepalive", 2, 2, {seconds}},
        {"inactive", 1, 2, {seconds}},
        {"connect-retry", 1, 2, {seconds}},
        {"connect-retry-max", 1, 1, {either(seconds, one_of({"infinite"}))}},
        {"connect-timeout", 1, 1, {seconds}},
        {"server-poll-timeout", 1, 1, {seconds}},
        {"explicit-exit-notify", 0, 1, {number(0, 100)}},
        {"auth-nocache", 0, 0, {}},
        {"auth-retry", 1, 1, {one_of({"none", "nointeract"})}},
        {"auth-user-pass", 0, 0, {}},
        {"tun-mtu", 1, 1, {number(68, 65535)}},
        {"tun-ipv6", 0, 0, {}},
        {"mssfix", 0, 2, {number(0, 65535), one_of({"mtu", "fixed"})}},
        {"fragment", 1, 2, {number(68, 65535), one_of({"mtu"})}},
        {"sndbuf", 1, 1, {seconds}},
        {"rcvbuf", 1, 1, {seconds}},
        {"push-peer-info", 0, 0, {}},
        {"disable-dco", 0, 0, {}},
        // Tuning, timers and checks that real client profiles carry.
        {"fast-io", 0, 0, {}},
        {"tun-mtu-extra", 1, 1, {number(0, 65535)}},
        {"link-mtu", 1, 1, {number(68, 65535)}},
        {"mtu-disc", 1, 1, {one_of({"no", "maybe", "yes"})}},
        {"txqueuelen", 1, 1, {number(0, 1000000)}},
        {"tcp-nodelay", 0, 0, {}},
        {"passtos", 0, 0, {}},
        {"comp-noadapt", 0, 0, {}},
        {"replay-window", 1, 2, {number(0, 65536), number(0, 600)}},
        {"tran-window", 1, 1, {seconds}},
        {"ping-exit", 1, 1, {seconds}},
        {"tls-exit", 0, 0, {}},
        {"remote-random-hostname", 0, 0, {}},
        {"ns-cert-type", 1, 1, {one_of({"server"})}},
        {"disable-occ", 0, 0, {}},
        {"ifconfig-nowarn", 0, 0, {}},
        {"ifconfig-ipv6", 2, 2, {ipv6_network, ipv6}},
        {"block-ipv6", 0, 0, {}},
        {"allow-recursive-routing", 0, 0, {}},
        {"max-routes", 1, 1, {number(0, 100000)}},
        // The order of a down script, and there is none.
        {"down-pre", 0, 0, {}},
        {"route-method", 1, 1, {one_of({"adaptive", "ipapi", "exe"})}},
        // Windows only: written for OpenVPN to ignore elsewhere.
        {"block-outside-dns", 0, 0, {}},
        {"register-dns", 0, 0, {}},
        {"windows-driver", 1, 1, {one_of({"tap-windows6", "wintun", "ovpn-dco"})}},
        {"ip-win32", 1, 3, {one_of({"manual", "netsh", "ipapi", "dynamic", "adaptive"}), signed_number(-256, 255),
                            seconds}},
        {"dhcp-release", 0, 0, {}},
        {"dhcp-renew", 0, 0, {}},
        {"dhcp-pre-release", 0, 0, {}},
        {"tap-sleep", 1, 1, {number(0, 255)}},
        {"show-net-up", 0, 0, {}},
        // Gone from OpenVPN 2.6: written for OpenVPN to ignore.
        {"keysize", 1, 1, {number(0, 4096)}},
        {"key-method", 1, 1, {one_of({"2"})}},
        {"ncp-disable", 0, 0, {}},
        {"setenv", 1, 2, {variable, text}},
        {"ignore-unknown-option", 1, 16, {[](const std::string& name) {
             const auto& rules = directive_rules();
             return name != "ignore-unknown-option" &&
                    std::any_of(rules.begin(), rules.end(), [&](const directive_rule& r) { return name == r.name; });
         }}},
    };
    return table;
}

bool taken_in_connection_block(const std::string& name)
{
    // As OpenVPN 2.6 reads them: the options of a connection entry (the
    // control channel's keys among them, which velmod takes inline only),
    // and three it reads anywhere (one it checks nowhere, two it ignores).
    static const char* const names[] = {
        "remote", "proto", "port", "rport", "nobind", "float", "key-direction",
        "connect-retry", "connect-retry-max", "connect-timeout", "server-poll-timeout", "explicit-exit-notify",
        "tun-mtu", "tun-mtu-extra", "link-mtu", "mtu-disc", "mssfix", "fragment",
        "tls-auth", "tls-crypt", "tls-crypt-v2",
        "disable-dco", "tun-ipv6", "max-routes",
    };
    return std::any_of(std::begin(names), std::end(names), [&](const char* entry) { return name == entry; });
}

} // namespace velmo::controller
