#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace velmo::controller {

// Why a profile is refused: the directive as OpenVPN would read it (an inline
// block by its name) and what it would do.
struct profile_fault {
    std::size_t line = 0;
    std::string directive;
    std::string reason;
};

// Reads the OpenVPN profile as OpenVPN reads a configuration file (comments,
// quotes, backslashes, a leading "--", inline blocks, <connection> blocks,
// "setenv opt") and finds the first directive that would run a program, load
// code, read or write a file named by path, open a management interface,
// leave for the background or log keys (verb above 4). A line too long for
// OpenVPN's reader and a control character other than tab and CR are refused
// too: OpenVPN would cut such a line where this check does not. Nothing when
// the profile holds only data.
std::optional<profile_fault> check_profile(const std::string& profile);

} // namespace velmo::controller
