#pragma once

#include <cstddef>
#include <string_view>

// The client's first TLS record, read whole before the handshake takes it.
namespace orvi::connection::https::server::first_record {

// A record's header: its type, version and length.
constexpr std::size_t header = 5;

// The size of the record whose header is given, header included: just the
// header when it is no handshake record a client may send (the handshake
// refuses it at once).
inline std::size_t size(std::string_view record)
{
    constexpr char handshake_record = 22;
    constexpr std::size_t largest = 16384; // of a record's content
    const auto length =
        std::size_t{static_cast<unsigned char>(record[3])} << 8 | static_cast<unsigned char>(record[4]);
    return record[0] == handshake_record && length <= largest ? header + length : header;
}

} // namespace orvi::connection::https::server::first_record
