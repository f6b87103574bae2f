#pragma once

#include <cstddef>
#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/multi_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/log/trivial.hpp>
#include <boost/system/error_code.hpp>

#include "shared/connection/https/server/admission.hpp"
#include "shared/connection/https/server/room.hpp"
#include "shared/connection/https/server/timeouts.hpp"
#include "shared/connection/ws/close_code.hpp"
#include "shared/connection/ws/server/isession.hpp"
#include "shared/logging/repeat_limit.hpp"

namespace orvi::connection::wss::server {

// One WebSocket connection over TLS, server to client. Messages queued on the
// connection's thread (from any thread through a feed) are written in order,
// one whole message at a time. A client that lets more than queue_limit messages
// pile up is ended; nobody else waits for it. A client message ends the
// session, and one over message_limit is refused before it is read.
template <typename Handler>
class session : public ws::server::isession {
public:
    using tls_stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
    using request_type = boost::beast::http::request<boost::beast::http::string_body>;
    static constexpr std::size_t queue_limit = 256;
    static constexpr std::size_t message_limit = 1024;

    // The socket's send buffer (the kernel doubles it, and without it grows
    // it to megabytes): a client that does not read reaches queue_limit
    // within a few hundred KiB.
    static constexpr int send_buffer = 32768;

    explicit session(tls_stream&& stream)
        : stream_(std::move(stream))
    {
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(stream_).socket().set_option(
            boost::asio::socket_base::send_buffer_size(send_buffer), ignored);
    }

    // The connection's place among those the listener admits, held to its
    // end. Once open, the WebSocket waits on its client: the listener may
    // close it for room.
    void keep(https::server::admission::ticket ticket)
    {
        ticket_ = std::move(ticket);
        https::server::room::route_close(ticket_, shared(), stream_.get_executor());
    }

    // Opening handshake with an upgrade request already read: its 101 waits
    // on the client like any answer.
    void accept(request_type request)
    {
        ticket_.enter(https::server::admission::stage::answer);
        request_ = std::move(request);
        prepare();
        stream_.async_accept(request_, [self = shared()](const boost::system::error_code& error) {
            self->accepted(error);
        });
    }

    // TLS handshake, then an opening handshake that reads its own request.
    void run() override
    {
        boost::beast::get_lowest_layer(stream_).expires_after(https::server::timeouts::current().handshake);
        stream_.next_layer().async_handshake(boost::asio::ssl::stream_base::server,
                                             [self = shared()](const boost::system::error_code& error) {
                                                 self->on_handshake(error);
                                             });
    }

    virtual void on_handshake(const boost::system::error_code& error)
    {
        if (error) {
            return fail(error, "on_handshake");
        }
        prepare();
        stream_.async_accept([self = shared()](const boost::system::error_code& error) { self->accepted(error); });
    }

    virtual void on_accept(const boost::system::error_code& error)
    {
        if (error == boost::beast::websocket::error::closed) {
            return do_close();
        }
        if (error) {
            return fail(error, "accept");
        }
        start_reading();
    }

    void do_read() override
    {
        stream_.async_read(buffer_, [self = shared()](const boost::system::error_code& error, std::size_t bytes) {
            self->on_read(error, bytes);
        });
    }

    // A message from the client ends the session.
    void on_read(const boost::system::error_code& error, std::size_t) override
    {
        if (error == boost::beast::websocket::error::closed) {
            ended_ = true;
            return do_close();
        }
        if (error) {
            if (!ended_) {
                fail(error, "read");
            }
            return end();
        }
        end();
    }

    void on_write(const boost::system::error_code& error, std::size_t, bool) override
    {
        writing_ = false;
        queue_.pop_front();
        if (ended_) {
            return;
        }
        if (error) {
            fail(error, "write");
            return end();
        }
        buffer_.clear();
        start_reading();
        if (!queue_.empty()) {
            do_write();
        }
    }

    // The library has already closed the connection.
    void do_close() override {}

    auto executor() { return stream_.get_executor(); }

    // On the connection's thread: adds one message behind those waiting.
    void enqueue(std::shared_ptr<const std::string> text)
    {
        if (ended_) {
            return;
        }
        queue_.push_back(std::move(text));
        if (queue_.size() > queue_limit) {
            BOOST_LOG_TRIVIAL(error) << "[server_wss_session] write: client does not read, " << queue_.size()
                                     << " messages waiting; closing";
            return end();
        }
        if (!writing_) {
            do_write();
        }
    }

    // Closed by the listener to make room for a fresh connection, without a
    // line of its own.
    void close_for_room()
    {
        if (!ticket_.picked()) {
            return;
        }
        ticket_.closed();
        end();
    }

protected:
    // Failures of one kind past a small rate are counted, not written.
    void fail(const boost::system::error_code& error, const char* what)
    {
        logging::log_repeated(boost::log::trivial::error, logging::error_kind(what, error), [&] {
            return std::string("[server_wss_session] ") + what + ": [" + error.category().name() + "] " +
                   error.message();
        });
    }

    std::shared_ptr<session> shared() { return std::static_pointer_cast<session>(shared_from_this()); }

private:
    void accepted(const boost::system::error_code& error)
    {
        if (ended_) {
            return; // closed for room with its 101 unread
        }
        if (!error) {
            ticket_.enter(https::server::admission::stage::websocket);
        }
        on_accept(error);
    }

    void prepare()
    {
        // The WebSocket's own timeouts take over: a client that neither reads
        // nor answers pings is ended.
        boost::beast::get_lowest_layer(stream_).expires_never();
        auto timeout = boost::beast::websocket::stream_base::timeout::suggested(boost::beast::role_type::server);
        timeout.handshake_timeout = https::server::timeouts::current().handshake;
        stream_.set_option(timeout);
        stream_.read_message_max(message_limit);
        // A close code the protocol does not allow fails the connection: it
        // is dropped instead of answered with the same code.
        stream_.control_callback([this](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
            const auto code = stream_.reason().code;
            if (kind == boost::beast::websocket::frame_type::close && code != boost::beast::websocket::close_code::none &&
                !ws::is_valid_close_code(code)) {
                logging::log_repeated(boost::log::trivial::debug, "wss close code", [code] {
                    return "[server_wss_session] read: close code " + std::to_string(code) + " is not valid; dropped";
                });
                end();
            }
        });
    }

    void start_reading()
    {
        if (!reading_) {
            reading_ = true;
            do_read();
        }
    }

    void do_write()
    {
        writing_ = true;
        stream_.text(true);
        stream_.async_write(boost::asio::buffer(*queue_.front()),
                            [self = shared()](const boost::system::error_code& error, std::size_t bytes) {
                                self->on_write(error, bytes, false);
                            });
    }

    // Drops the connection without a close frame; pending operations end.
    void end()
    {
        if (ended_) {
            return;
        }
        ended_ = true;
        // A write in flight still uses the front message.
        queue_.erase(writing_ ? std::next(queue_.begin()) : queue_.begin(), queue_.end());
        boost::beast::get_lowest_layer(stream_).close();
    }

    // First, so that it goes last, when the rest of the connection is freed.
    https::server::admission::ticket ticket_;
    boost::beast::websocket::stream<tls_stream> stream_;
    boost::beast::multi_buffer buffer_;
    request_type request_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    bool writing_ = false;
    bool reading_ = false;
    bool ended_ = false;
};

} // namespace orvi::connection::wss::server
