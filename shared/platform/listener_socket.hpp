#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace orvi::platform {

// Sets the address option of a listening socket before it binds: POSIX
// reuses the address (a restart binds at once despite TIME_WAIT); Windows
// takes it for exclusive use, so no other process can bind the same port.
void set_listener_address_option(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error);

// Binds the listening socket. Windows: an address held for exclusive use
// stays in use a while after its owner ended (a restart of the service), so a
// bind refused as in use is retried for a bounded time.
void bind_listener(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint,
                   boost::system::error_code& error);

// A second descriptor of a listening socket, for an acceptor of another I/O
// context: each context then accepts on its own, the socket and its binding
// staying one. POSIX only; Windows (a socket belongs to one completion port)
// sets error to operation_not_supported, and listener_shareable() is false.
bool listener_shareable();
void share_listener(boost::asio::ip::tcp::acceptor& from, boost::asio::ip::tcp::acceptor& to,
                    boost::system::error_code& error);

// Moves an accepted connection to a socket (to, not open) of another I/O
// context, for listeners that share the socket. When it cannot be moved,
// error says why and the connection is closed: its descriptor never leaks.
// POSIX only, like share_listener; Windows closes it with
// operation_not_supported.
void move_connection(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to,
                     const boost::asio::ip::tcp& protocol, boost::system::error_code& error);

// Connections the system has completed for the listening socket and no one
// has accepted yet (its backlog). POSIX (Linux); nothing where the system
// does not tell (Windows) or it cannot be read.
std::optional<std::size_t> waiting_connections(boost::asio::ip::tcp::acceptor& acceptor);

// Raises the process's soft limit on open descriptors to its hard limit, so
// that the server holds as many connections as the system lets it. Returns
// the limit now in force; nothing where there is no such limit (Windows) or
// when it cannot be read or set (error says why).
std::optional<std::uint64_t> raise_descriptor_limit(boost::system::error_code& error);

} // namespace orvi::platform
