#pragma once

#include <cstddef>
#include <optional>

#ifdef __linux__
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

// How much of what the server wrote to a connection its client has not taken.
namespace orvi::connection::https::server::send_queue {

// Bytes in the socket's send queue (not sent, or sent and not acknowledged:
// a client that reads lets it shrink). Linux only; nothing where the system
// does not tell: Windows has no such query, and there an answer's progress
// is what each of its writes takes.
template <typename NativeHandle>
std::optional<std::size_t> unsent(NativeHandle socket)
{
#ifdef __linux__
    int bytes = 0;
    if (::ioctl(socket, SIOCOUTQ, &bytes) == 0 && bytes >= 0) {
        return static_cast<std::size_t>(bytes);
    }
#else
    static_cast<void>(socket);
#endif
    return std::nullopt;
}

} // namespace orvi::connection::https::server::send_queue
