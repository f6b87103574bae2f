/*
 * Checks move_connection, which hands an accepted TCP connection from a socket in one io_context
 * to a socket in another. On success the client's bytes arrive at the new socket. On failure the
 * accepted socket is closed, and the client sees end of file. connected_pair builds the loopback
 * connection with blocking calls.
 */
#include "shared/platform/listener_socket.hpp"

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A client connected to a loopback listener, and its accepted end.
struct connected_pair {
    asio::io_context& context;
    // Port 0 lets the system pick a free port, which the client reads back through local_endpoint.
    tcp::acceptor listener{context, {asio::ip::make_address("127.0.0.1"), 0}};
    tcp::socket client{context};
    tcp::socket accepted{context};

    explicit connected_pair(asio::io_context& c)
        : context(c)
    {
        // The blocking connect completes against the listen backlog before accept runs, so one
        // thread suffices.
        client.connect(listener.local_endpoint());
        listener.accept(accepted);
    }
};

TEST(listener_socket, connection_moves_to_another_context)
{
    if (!orvi::platform::listener_shareable()) {
        GTEST_SKIP() << "connections are not moved here";
    }
    asio::io_context first;
    asio::io_context second;
    connected_pair pair(first);
    tcp::socket moved(second);
    boost::system::error_code error;
    orvi::platform::move_connection(pair.accepted, moved, tcp::v4(), error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_FALSE(pair.accepted.is_open());
    asio::write(pair.client, asio::buffer(std::string("ping")));
    std::string text(4, '\0');
    asio::read(moved, asio::buffer(text));
    EXPECT_EQ(text, "ping");
}

// The connection that cannot be moved is closed, not left without an owner.
TEST(listener_socket, connection_that_cannot_move_is_closed)
{
    asio::io_context first;
    asio::io_context second;
    connected_pair pair(first);
    tcp::socket taken(second);
    // The destination is already open, which makes the move fail.
    taken.open(tcp::v4());
    boost::system::error_code error;
    orvi::platform::move_connection(pair.accepted, taken, tcp::v4(), error);
    EXPECT_TRUE(error);
    EXPECT_FALSE(pair.accepted.is_open());
    char byte = 0;
    boost::system::error_code read_error;
    // With the accepted end closed, the client's read ends with eof instead of waiting.
    pair.client.read_some(asio::buffer(&byte, 1), read_error);
    EXPECT_EQ(read_error, asio::error::eof) << "the client sees the connection end";
}

} // namespace
