#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace velmo::controller {

// Why a profile is refused: the line, the directive as OpenVPN would read it
// (an inline block by its tag, never its content) and why.
struct profile_fault {
    std::size_t line = 0;
    std::string directive;
    std::string reason;
};

// A word without the "--" OpenVPN allows before a directive's name.
std::string without_double_dash(const std::string& word);

// The words of a directive as OpenVPN takes it: "setenv opt X ..." is
// directive X, as written after it. OpenVPN takes "setenv opt" off once and
// keeps a "--" before X: "setenv opt setenv opt X" sets a variable named
// "opt", "setenv opt --X" is no directive it knows. Empty for "setenv opt"
// alone.
std::vector<std::string> directive_words(std::vector<std::string> words);

// The directives a client of this system needs, each with the arguments of
// its shape, where OpenVPN takes it (in_connection: the line is in a
// <connection> block): nothing when OpenVPN may get the directive (its name
// first, as read, after any "setenv opt"), otherwise why not. Names OpenVPN
// does not know are refused like the rest.
std::optional<std::string> directive_refusal(const std::vector<std::string>& words, bool in_connection);

// Nothing for the inline blocks a profile may hold (by name, without the
// angle brackets: key material, a CRL, credentials and <connection>) where
// OpenVPN takes them (in_connection: in a <connection> block), otherwise
// why not.
std::optional<std::string> inline_block_refusal(const std::string& name, bool in_connection);

// Reads the profile as OpenVPN reads a configuration file and finds the first
// line OpenVPN must not get; nothing when every directive, in every form
// OpenVPN reads, is on the list, and the whole makes OpenVPN a client that
// pulls, with every secret inline (unattended_client.hpp).
std::optional<profile_fault> check_profile(const std::string& profile);

} // namespace velmo::controller
