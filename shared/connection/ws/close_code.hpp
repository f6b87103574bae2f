#pragma once

#include <cstdint>

namespace orvi::connection::ws {

// Whether a peer may send code in a close frame: the codes defined for the
// protocol (1000 to 1003, 1007 to 1014) and those left to applications (3000
// to 4999). 1004 to 1006 and 1015 must never be sent, the rest is reserved
// or not used. A close frame without a code has none to check.
bool is_valid_close_code(std::uint16_t code);

} // namespace orvi::connection::ws
