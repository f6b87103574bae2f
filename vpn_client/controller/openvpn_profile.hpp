#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vpn_client/controller/profile_check.hpp"

namespace velmo::controller {

// One line of a profile as OpenVPN reads it: a directive (its name and
// arguments in words) or an inline block (its name in words, its lines in
// content); a <connection> block holds its directives in items.
struct profile_item {
    std::size_t line = 0; // in the text read; 0 for what velmod added
    std::vector<std::string> words;
    std::optional<std::string> content; // inline blocks: lines, each ending "\n"
    std::vector<profile_item> items;    // <connection> blocks

    bool operator==(const profile_item& other) const
    {
        return words == other.words && content == other.content && items == other.items;
    }
};

// A profile read and checked, and what velmod adds to it; OpenVPN gets the
// text it writes, never the cloud's text.
struct openvpn_profile {
    std::vector<profile_item> items;
    // velmod's own management directive (API v2), last in the text.
    std::vector<std::string> management;

    // The first <connection> block, or nullptr.
    const profile_item* first_connection_block() const;
    // The inline key block, after what the cloud sent.
    void add_key(const std::string& private_key);
};

// OpenVPN reads a line of at most this many bytes, its line feed included.
constexpr std::size_t longest_openvpn_line = 255;

// Reads the text as OpenVPN reads a configuration file (a byte-order mark,
// comments, quotes, backslashes, a leading "--", inline and <connection>
// blocks, CR LF line ends) and checks every directive against the list.
std::variant<openvpn_profile, profile_fault> read_profile(const std::string& text);

// The text for OpenVPN: the pull-filter lines of push_filter.hpp, then every
// item, one line each with line feeds only, words quoted where OpenVPN would
// split them, then the management directive.
std::string profile_text(const openvpn_profile& profile);

// Reads the written text back: a fault when a line is too long for OpenVPN,
// when it holds anything the list refuses, when it does not read back as
// the profile it was written from, or when settle_profile would change it.
std::optional<profile_fault> check_profile_text(const std::string& text, const openvpn_profile& written_from);

// Leaves out every directive of that name at the top, in any form (behind
// "setenv opt" too); whether there was one.
bool leave_out(openvpn_profile& profile, const std::string& name);

// The endpoint the TLS-wrapped mode connects to: the last directive
// "remote <host> <port> stunnel", at the top or in a <connection> block.
struct stunnel_endpoint {
    std::string host;
    std::string port;
};
std::optional<stunnel_endpoint> find_stunnel_remote(const openvpn_profile& profile);
// In the stunnel mode OpenVPN must reach no server but through stunnel: the
// first <connection> block or remote directive (in any form) other than
// that endpoint's; nothing when there is none.
std::optional<profile_fault> stunnel_bypass(const openvpn_profile& profile);
// That directive pointed at host and port instead (the word stunnel goes).
void point_stunnel_remote(openvpn_profile& profile, const std::string& host, const std::string& port);
// In the stunnel mode nothing but the endpoint chooses where OpenVPN goes:
// leaves out, in any form, what would (remote-random-hostname has OpenVPN
// look up a random name below the endpoint's host); the names left out, each
// once.
std::vector<std::string> drop_stunnel_detours(openvpn_profile& profile);

} // namespace velmo::controller
