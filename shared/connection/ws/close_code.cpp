/*
 * Checks a close code against the three inclusive ranges a peer may send.
 */
#include "shared/connection/ws/close_code.hpp"

namespace orvi::connection::ws {

bool is_valid_close_code(std::uint16_t code)
{
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

} // namespace orvi::connection::ws
