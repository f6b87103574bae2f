#pragma once

#include <string_view>

namespace orvi::connection::ws {

// Whether a Sec-WebSocket-Key value is what an opening handshake must send:
// the base64 text of 16 bytes (24 characters, the last two "=", the bits
// that the padding leaves over zero).
bool is_valid_handshake_key(std::string_view key);

} // namespace orvi::connection::ws
