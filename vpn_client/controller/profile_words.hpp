#pragma once

#include <optional>
#include <string>
#include <vector>

// Words of an OpenVPN configuration line, in both directions.
namespace velmo::controller {

// The blanks that separate words for OpenVPN.
bool is_openvpn_space(char c);

// The words of one line as OpenVPN splits them: blanks separate, double
// quotes and single quotes group, a backslash outside single quotes takes the
// next character as it is, '#' or ';' where a word would start ends the line.
// Nothing when a quote is not closed.
std::optional<std::vector<std::string>> words_of(const std::string& line);

// A word as OpenVPN reads it back: bare when nothing in it splits or quotes,
// otherwise between double quotes with a backslash before '\' and '"'.
std::string written_word(const std::string& word);

} // namespace velmo::controller
