#include "vpn_client/controller/profile_check.hpp"

#include <algorithm>
#include <utility>

#include "vpn_client/controller/crypto_judge.hpp"
#include "vpn_client/controller/directive_rules.hpp"
#include "vpn_client/controller/openvpn_profile.hpp"
#include "vpn_client/controller/unattended_client.hpp"

namespace velmo::controller {

namespace {

// Key material, checks and credentials given inline (never a file), and
// <connection>.
const char* const inline_blocks[] = {"ca",          "cert",          "key",        "tls-auth",
                                     "tls-crypt",   "tls-crypt-v2",  "extra-certs", "peer-fingerprint",
                                     "crl-verify",  "auth-user-pass", "connection"};

// What these make OpenVPN, checked with OpenVPN 2.6: beside "client" it
// stops on them; without it, it waits for peers on a port of this machine.
const char* const a_server = "makes OpenVPN a server that waits for clients on a port of this machine (beside "
                             "'client' OpenVPN stops on it)";
const char* const static_key = "makes OpenVPN a static-key peer, no TLS client (beside 'client' OpenVPN stops on "
                               "it; without it, OpenVPN waits for the peer on a port of this machine)";
// As a client OpenVPN takes only its server's packets there, but holds the
// port the profile chooses away from every other program.
const char* const holds_a_port = "has OpenVPN hold an address or port of this machine that the profile chooses, "
                                 "away from the programs that need it (a client needs none: OpenVPN picks a free "
                                 "port)";
const char* const asks_a_person = "asks a person for a secret, and a service has no one to type it";

// Directives off the list that a profile may well carry, with why they stay
// off it, unless their only argument is the one given; the rest are refused
// as unknown.
struct refusal {
    const char* name;
    const char* reason;
    const char* unless = nullptr;
};
const refusal refused_for[] = {
    {"mode", a_server, "p2p"},
    {"server", a_server},
    {"server-bridge", a_server},
    {"tls-server", a_server},
    {"secret", static_key},
    {"lport", holds_a_port},
    {"local", holds_a_port},
    {"bind", holds_a_port},
    {"askpass", asks_a_person},
    {"static-challenge", asks_a_person},
    {"management-query-passwords", asks_a_person},
    {"pkcs11-providers", asks_a_person},
    {"pkcs11-id", asks_a_person},
    {"pkcs11-id-management", asks_a_person},
    {"pkcs12", asks_a_person},
    {"cryptoapicert", asks_a_person},
};

} // namespace

std::string without_double_dash(const std::string& word)
{
    return word.size() >= 3 && word.compare(0, 2, "--") == 0 ? word.substr(2) : word;
}

std::vector<std::string> directive_words(std::vector<std::string> words)
{
    if (words.size() >= 2 && words[0] == "setenv" && words[1] == "opt") {
        words.erase(words.begin(), words.begin() + 2);
    }
    return words;
}

std::optional<std::string> directive_refusal(const std::vector<std::string>& read, bool in_connection)
{
    const auto words = directive_words(read);
    if (words.empty()) {
        return read.empty() ? std::nullopt : std::optional<std::string>("is not a directive of this client");
    }
    const auto refused = std::find_if(std::begin(refused_for), std::end(refused_for),
                                      [&](const refusal& entry) { return words[0] == entry.name; });
    if (refused != std::end(refused_for) &&
        !(refused->unless && words.size() == 2 && words[1] == refused->unless)) {
        return std::string(refused->reason);
    }
    if (words.size() == 2 && words[0] == "auth-retry" && words[1] == "interact") {
        return std::string(asks_a_person);
    }
    const auto& table = directive_rules();
    const auto found =
        std::find_if(table.begin(), table.end(), [&](const directive_rule& r) { return words[0] == r.name; });
    if (found == table.end()) {
        return std::string("is not a directive of this client");
    }
    if (in_connection && !taken_in_connection_block(words[0])) {
        return std::string("is taken at the top only, never in a <connection> block");
    }
    const auto arguments = words.size() - 1;
    if (arguments < found->least || arguments > found->most) {
        return std::string("does not take ") + std::to_string(arguments) + " arguments";
    }
    for (std::size_t i = 1; i < words.size(); ++i) {
        const auto& fits = found->shapes[std::min(i - 1, found->shapes.size() - 1)];
        if (!fits(words[i])) {
            return "argument " + std::to_string(i) + " is not of its shape";
        }
    }
    return crypto_refusal(words);
}

std::optional<std::string> inline_block_refusal(const std::string& name, bool in_connection)
{
    if (std::none_of(std::begin(inline_blocks), std::end(inline_blocks),
                     [&](const char* entry) { return name == entry; })) {
        return std::string("is not an inline block of this client");
    }
    if (in_connection && !taken_in_connection_block(name)) {
        return std::string("is taken at the top only, never in a <connection> block");
    }
    return std::nullopt;
}

std::optional<profile_fault> check_profile(const std::string& profile)
{
    auto read = read_client_profile(profile);
    if (auto* fault = std::get_if<profile_fault>(&read)) {
        return *fault;
    }
    return std::nullopt;
}

} // namespace velmo::controller
