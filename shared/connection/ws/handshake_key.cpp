#include "shared/connection/ws/handshake_key.hpp"

#include <cstddef>

namespace orvi::connection::ws {

namespace {

bool is_base64_character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

} // namespace

bool is_valid_handshake_key(std::string_view key)
{
    // 16 bytes are 128 bits: 21 characters of six bits, one that carries
    // the last two bits (its low four bits zero: A, Q, g or w), then "==".
    if (key.size() != 24 || key.substr(22) != "==") {
        return false;
    }
    for (std::size_t i = 0; i < 21; ++i) {
        if (!is_base64_character(key[i])) {
            return false;
        }
    }
    const char last = key[21];
    return last == 'A' || last == 'Q' || last == 'g' || last == 'w';
}

} // namespace orvi::connection::ws
