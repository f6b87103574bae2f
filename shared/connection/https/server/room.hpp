#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "shared/connection/https/server/admission.hpp"

// How a session closes for room, once the listener picked it (room_choice.hpp
// says which).
namespace orvi::connection::https::server::room {

// Bytes the client sent that the server has not read yet.
inline std::size_t unread_bytes(boost::asio::ip::tcp::socket& socket)
{
    boost::system::error_code error;
    const auto bytes = socket.available(error);
    return error ? 0 : bytes;
}

// Reads and drops, without waiting, what the client has sent and the
// server has not read, up to limit bytes: a socket closed with bytes unread
// resets the connection, and its client may lose what was sent to it last.
inline void drop_unread(boost::asio::ip::tcp::socket& socket, std::size_t limit)
{
    boost::system::error_code error;
    socket.non_blocking(true, error);
    char dropped[16384];
    for (std::size_t read = 0; !error && read < limit;) {
        const auto bytes = socket.read_some(boost::asio::buffer(dropped), error);
        read += bytes;
        if (bytes == 0) {
            break;
        }
    }
}

// Has the ticket's close for room run session->close_for_room() on the
// session's own thread, while the session lives.
template <typename Session, typename Executor>
void route_close(admission::ticket& ticket, const std::shared_ptr<Session>& session, Executor executor)
{
    ticket.on_close_for_room([weak = std::weak_ptr<Session>(session), executor] {
        boost::asio::post(executor, [weak] {
            if (auto self = weak.lock()) {
                self->close_for_room();
            }
        });
    });
}

} // namespace orvi::connection::https::server::room
