/*
 * Gives a WebSocket client over TLS a blocking interface on top of asynchronous Beast calls: each
 * operation starts one asynchronous call, and state::run drives the io_context until that call
 * completes or its time limit passes. The state keeps the stream, the server's handshake response,
 * the read buffer and the outcome of the last operation (error text and whether the peer closed),
 * shared by all calls. connect has to succeed first; read, send_text, ping and close then use the
 * same stream.
 */
#include "tests/support/ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace orvi::test {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

struct ws_client::state {
    unsigned short port;
    options what;
    boost::asio::io_context context;
    boost::asio::ssl::context tls{boost::asio::ssl::context::tls_client};
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> stream{context, tls};
    beast::flat_buffer buffer;
    websocket::response_type response;
    std::string error;
    bool closed = false;
    bool pong = false;

    state(unsigned short p, options w)
        : port(p)
        , what(std::move(w))
    {
        tls.set_verify_mode(boost::asio::ssl::verify_none);
        // Beast calls this while a read is running, so pong becomes true only once a later read
        // has processed the pong frame.
        stream.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) {
                pong = true;
            }
        });
    }

    // Runs one operation started by start(handler) until it completes or the
    // time is up (then the connection is closed and the operation ends).
    template <typename Start>
    bool run(std::chrono::milliseconds limit, Start start)
    {
        bool done = false;
        error_code result;
        // The handler ignores any byte count and records only the error.
        start([&](const error_code& e, auto&&...) {
            done = true;
            result = e;
        });
        // restart is needed because run_for leaves the context stopped once it runs out of work.
        context.restart();
        context.run_for(limit);
        if (!done) {
            error_code ignored;
            // Closing the socket makes the pending operation complete with an error; running the
            // context again lets its handler run before done and result, which it captures by
            // reference, go out of scope.
            beast::get_lowest_layer(stream).socket().close(ignored);
            context.restart();
            context.run_for(std::chrono::seconds(5));
            error = "timeout";
            return false;
        }
        error = result ? result.message() : std::string();
        // A close frame and an abrupt end of the TCP or TLS connection all count as closed.
        closed = result == websocket::error::closed || result == boost::asio::error::eof ||
                 result == boost::asio::ssl::error::stream_truncated || result == boost::asio::error::connection_reset ||
                 result == boost::asio::error::broken_pipe;
        return !result;
    }
};

ws_client::ws_client(unsigned short port)
    : ws_client(port, options{})
{
}

ws_client::ws_client(unsigned short port, options what)
    : state_(std::make_unique<state>(port, std::move(what)))
{
}

ws_client::~ws_client() = default;

bool ws_client::connect(std::chrono::milliseconds limit)
{
    auto& s = *state_;
    auto& socket = beast::get_lowest_layer(s.stream).socket();
    error_code error;
    socket.open(boost::asio::ip::tcp::v4(), error);
    // Set between open and connect, so it is in force from the first byte.
    if (!error && s.what.receive_buffer != 0) {
        socket.set_option(boost::asio::socket_base::receive_buffer_size(s.what.receive_buffer), error);
    }
    if (!error) {
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), s.port}, error);
    }
    if (error) {
        s.error = error.message();
        return false;
    }
    // The TLS handshake runs first; the WebSocket upgrade follows only after it succeeds.
    if (!s.run(limit, [&](auto handler) {
            s.stream.next_layer().async_handshake(boost::asio::ssl::stream_base::client, handler);
        })) {
        return false;
    }
    // set replaces the Origin field, insert adds a second one, and the version and key replace
    // what Beast would send.
    s.stream.set_option(websocket::stream_base::decorator([&s](websocket::request_type& request) {
        if (!s.what.origin.empty()) {
            request.set(beast::http::field::origin, s.what.origin);
        }
        if (!s.what.other_origin.empty()) {
            request.insert(beast::http::field::origin, s.what.other_origin);
        }
        request.set(beast::http::field::sec_websocket_version, s.what.version);
        if (!s.what.key.empty()) {
            request.set(beast::http::field::sec_websocket_key, s.what.key);
        }
    }));
    return s.run(limit, [&](auto handler) { s.stream.async_handshake(s.response, "127.0.0.1", "/status", handler); });
}

unsigned ws_client::status() const
{
    return state_->response.result_int();
}

std::optional<std::string> ws_client::read(std::chrono::milliseconds limit)
{
    auto& s = *state_;
    // Cleared so the result holds only this message.
    s.buffer.clear();
    if (!s.run(limit, [&](auto handler) { s.stream.async_read(s.buffer, handler); })) {
        return std::nullopt;
    }
    return beast::buffers_to_string(s.buffer.data());
}

bool ws_client::send_text(const std::string& text, std::chrono::milliseconds limit)
{
    auto& s = *state_;
    // Each write is sent as a text frame.
    s.stream.text(true);
    return s.run(limit, [&](auto handler) { s.stream.async_write(boost::asio::buffer(text), handler); });
}

bool ws_client::ping(std::chrono::milliseconds limit)
{
    auto& s = *state_;
    return s.run(limit, [&](auto handler) { s.stream.async_ping({}, handler); });
}

bool ws_client::pong_received() const
{
    return state_->pong;
}

bool ws_client::close(std::chrono::milliseconds limit)
{
    return close(websocket::close_code::normal, limit);
}

bool ws_client::close(std::uint16_t code, std::chrono::milliseconds limit)
{
    auto& s = *state_;
    // The close reason carries only the code, no text.
    return s.run(limit, [&](auto handler) { s.stream.async_close(websocket::close_reason(code), handler); });
}

std::uint16_t ws_client::close_code() const
{
    // The code of the close frame received from the server, as the stream recorded it.
    return state_->stream.reason().code;
}

const std::string& ws_client::error() const
{
    return state_->error;
}

bool ws_client::closed() const
{
    return state_->closed;
}

} // namespace orvi::test
