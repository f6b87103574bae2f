#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "shared/connection/https/server/admission.hpp"

// The rules by which a session closes for room, when the listener picked it
// (admission.hpp picks).
namespace orvi::connection::https::server::room {

// Bytes the client sent that the server has not read yet.
inline std::size_t unread_bytes(boost::asio::ip::tcp::socket& socket)
{
    boost::system::error_code error;
    const auto bytes = socket.available(error);
    return error ? 0 : bytes;
}

// Whether a connection picked in this stage stays: bytes from the client
// that are there unread (the rest of its first record, when silent:
// first_missing) mean the wait was the server's, not the client's. An
// answer's wait is the client's whatever it sends.
inline bool spared(admission::stage stage, std::size_t unread, std::size_t first_missing)
{
    return stage != admission::stage::answer && unread >= (stage == admission::stage::silent ? first_missing : 1);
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
