#include "shared/process/credential_mask.hpp"

#include <algorithm>
#include <cctype>

namespace orvi::process {

namespace {

// Compared without regard to case: proxy headers, key dumps, the tunnel's
// plaintext before encryption and after decryption, tokens, passwords.
const char* const markers[] = {
    "proxy-authorization", "master encrypt", "master decrypt", "cipher key", "hmac key", "encrypt from",
    "decrypt to",          "auth-token",     "password",
};

char lower(char c)
{
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Where the first marker starts and how long it is; npos when none is there.
std::pair<std::size_t, std::size_t> first_marker(const std::string& line)
{
    std::pair<std::size_t, std::size_t> found{std::string::npos, 0};
    for (const std::string marker : markers) {
        const auto at = std::search(line.begin(), line.end(), marker.begin(), marker.end(),
                                    [](char a, char b) { return lower(a) == b; });
        const auto offset = static_cast<std::size_t>(at - line.begin());
        if (at != line.end() && offset < found.first) {
            found = {offset, marker.size()};
        }
    }
    return found;
}

} // namespace

std::string masked_credentials(const std::string& line)
{
    const auto [at, length] = first_marker(line);
    if (at == std::string::npos) {
        return line;
    }
    // The marker stays, with the blanks, colons or equals signs after it.
    auto keep = at + length;
    while (keep < line.size() && (line[keep] == ' ' || line[keep] == ':' || line[keep] == '=')) {
        ++keep;
    }
    return line.substr(0, keep) + "********";
}

} // namespace orvi::process
