#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/log/trivial.hpp>
#include <openssl/ssl.h>
#include <boost/system/error_code.hpp>

#include "shared/connection/common/server/isession.hpp"
#include "shared/connection/https/server/access_line.hpp"
#include "shared/connection/https/server/admission.hpp"
#include "shared/connection/https/server/answer_bytes.hpp"
#include "shared/connection/https/server/first_record.hpp"
#include "shared/connection/https/server/handler_traits.hpp"
#include "shared/connection/https/server/own_answers.hpp"
#include "shared/connection/https/server/request_parser.hpp"
#include "shared/connection/https/server/room.hpp"
#include "shared/connection/https/server/send_queue.hpp"
#include "shared/connection/http/rest/endpoint/held_answer.hpp"
#include "shared/connection/https/server/timeouts.hpp"
#include "shared/connection/ws/handshake_key.hpp"
#include "shared/connection/wss/server/push_gate.hpp"
#include "shared/connection/wss/server/session.hpp"
#include "shared/logging/escaped.hpp"
#include "shared/logging/repeat_limit.hpp"

namespace orvi::connection::https::server {

// One TLS connection of the server: its first bytes, the handshake, then
// HTTP requests one at a time, each answered by a fresh Handler, kept alive
// or closed as the client asked; while fresh connections wait at the bound,
// every answer is the connection's last. It tells its ticket where it is,
// so that the listener can close it for room while it waits on its client.
// An upgrade request hands the connection to a WebSocket session. An answer
// that its handler holds waits on a timer of the connection, never on the
// worker thread.
template <typename Handler>
class session : public common::server::isession {
public:
    using tls_stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
    using request_type = boost::beast::http::request<boost::beast::http::string_body>;
    using response_type = boost::beast::http::response<boost::beast::http::string_body>;
    static constexpr std::size_t buffer_limit = request_limits::buffer;

    // The socket's send buffer: enough to keep a local client's reads
    // going at full speed.
    static constexpr int send_buffer = 65536;

    // How often the send queue of an answer being written is looked at.
    static constexpr std::chrono::milliseconds look_interval{100};

    session(boost::asio::ip::tcp::socket&& socket, boost::asio::ssl::context& ssl_context)
        : stream_(std::move(socket), ssl_context)
        , hold_timer_(stream_.get_executor())
        , look_timer_(stream_.get_executor())
    {
        // Until the handshake is done the TLS record buffers are freed
        // whenever empty: a client that stalls in it holds none.
        SSL_set_mode(stream_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
        // The kernel doubles it, and without it grows it to megabytes: a
        // client that does not read its answer makes the server encrypt and
        // hold only this much of it, again for each connection it opens.
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(stream_).socket().set_option(
            boost::asio::socket_base::send_buffer_size(send_buffer), ignored);
        BOOST_LOG_TRIVIAL(trace) << "[server_https_session] session";
    }

    ~session() { BOOST_LOG_TRIVIAL(trace) << "[server_https_session] ~session"; }

    // The connection's place among those the listener admits, held to its end.
    void keep(admission::ticket ticket)
    {
        ticket_ = std::move(ticket);
        room::route_close(ticket_, shared(), stream_.get_executor());
    }

    // Reads the client's first record whole, within the handshake's time,
    // then shakes hands with it.
    void run() override
    {
        ticket_.enter(admission::stage::silent);
        hold_timer_.expires_after(timeouts::current().handshake);
        hold_timer_.async_wait([self = shared()](const boost::system::error_code& error) {
            if (!error && !self->spoke_) {
                self->silent_too_long_ = true;
                boost::beast::get_lowest_layer(self->stream_).close();
            }
        });
        first_record_.resize(first_record::header);
        read_first_record(0);
    }

    void on_first_record(const boost::system::error_code& error)
    {
        if (silent_too_long_) {
            // A connection that never spoke, not a fault.
            BOOST_LOG_TRIVIAL(debug) << "[server_https_session] handshake: nothing came, connection closed";
            return;
        }
        if (error) {
            // Closed for room, or by the client: nothing holds the session
            // on.
            hold_timer_.cancel();
            return;
        }
        const auto whole = first_record::size(first_record_);
        if (first_record_.size() < whole) {
            const auto read = first_record_.size();
            first_record_.resize(whole);
            return read_first_record(read);
        }
        hold_timer_.cancel();
        spoke_ = true;
        ticket_.enter(admission::stage::opening);
        boost::beast::get_lowest_layer(stream_).expires_after(timeouts::current().handshake);
        stream_.async_handshake(boost::asio::ssl::stream_base::server, boost::asio::buffer(first_record_),
                                [self = shared()](const boost::system::error_code& error, std::size_t) {
                                    std::string().swap(self->first_record_);
                                    self->on_handshake(error);
                                });
    }

    virtual void on_handshake(const boost::system::error_code& error)
    {
        if (error) {
            return fail(error, "on_handshake");
        }
        // From now on they stay with the connection instead of being
        // allocated and freed for every record.
        SSL_clear_mode(stream_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
        do_read();
    }

    void do_read() override
    {
        // After an answer, idle until some of the next request has come (the
        // first is part of the opening).
        if (answered_) {
            ticket_.enter(buffer_.size() == 0 && client_bytes() == 0 ? admission::stage::idle
                                                                     : admission::stage::request);
        }
        make_parser(parser_);
        boost::beast::get_lowest_layer(stream_).expires_after(timeouts::current().request);
        // The header first: a client that sent "Expect: 100-continue" waits
        // for the go-ahead before it sends the body.
        boost::beast::http::async_read_header(
            stream_, buffer_, *parser_, [self = shared()](const boost::system::error_code& error, std::size_t bytes) {
                self->on_header(error, bytes);
            });
    }

    void on_header(const boost::system::error_code& error, std::size_t bytes)
    {
        if (error || parser_->is_done() || closed_for_room_) {
            return on_read(error, bytes);
        }
        if (answered_) {
            ticket_.enter(admission::stage::request);
        }
        // A body longer than its endpoint takes is refused before it is read
        // (and before a client that waits is told to send it); a chunked one
        // when its chunks pass the bound.
        const auto limit = detail::body_limit_of<Handler>(parser_->get(), 0);
        const auto length = parser_->content_length();
        if (length && *length > limit) {
            return refuse_body();
        }
        parser_->body_limit(limit);
        if (parser_->get().version() == 11 &&
            boost::beast::iequals(parser_->get()[boost::beast::http::field::expect], "100-continue")) {
            static constexpr char go_ahead[] = "HTTP/1.1 100 Continue\r\n\r\n";
            return boost::asio::async_write(
                stream_, boost::asio::buffer(go_ahead, sizeof(go_ahead) - 1),
                [self = shared()](const boost::system::error_code& error, std::size_t) {
                    if (error) {
                        return self->fail(error, "write");
                    }
                    self->read_body();
                });
        }
        read_body();
    }

    void read_body()
    {
        boost::beast::http::async_read(stream_, buffer_, *parser_,
                                       [self = shared()](const boost::system::error_code& error, std::size_t bytes) {
                                           self->on_read(error, bytes);
                                       });
    }

    void on_read(const boost::system::error_code& error, std::size_t) override
    {
        if (!read_completed(error)) {
            return;
        }
        if (boost::beast::websocket::is_upgrade(request_)) {
            return hand_over<wss::server::session<Handler>>();
        }
        process_request(request_);
    }

    virtual void process_request(request_type& request)
    {
        response_type response{boost::beast::http::status::ok, request.version()};
        response.keep_alive(request.keep_alive());
        std::shared_ptr<http::rest::endpoint::held_answer> held;
        try {
            Handler handler;
            handler.handle_request(request, response);
            held = detail::held_answer_of(handler, 0);
            body_ = detail::shared_body_of(handler, 0);
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(error) << "[server_https_session] handle_request: " << logging::escaped(e.what());
            response = own_answers::internal_error(request);
            body_.reset();
        } catch (...) {
            BOOST_LOG_TRIVIAL(error) << "[server_https_session] handle_request: unknown exception";
            response = own_answers::internal_error(request);
            body_.reset();
        }
        if (held) {
            return hold(std::move(held), std::move(response));
        }
        complete(request, response);
    }

    virtual void send_response(response_type&& response)
    {
        // Until it is written, the answer waits on the client.
        ticket_.enter(admission::stage::answer);
        if (response.keep_alive() && ticket_.pressed()) {
            // While fresh connections wait for a place, a connection holds
            // its place for one answer: this one is its last, wherever its
            // next request may be (read, in the TLS layer, in the kernel or
            // still to come). What the client sends after it is dropped;
            // it sends it again on a fresh connection, which waits its turn
            // with everyone else's.
            response.keep_alive(false);
            unread_input_ = true;
        }
        const bool close = !response.keep_alive();
        answer_bytes(response, answer_);
        boost::beast::get_lowest_layer(stream_).expires_after(timeouts::current().write);
        // Asked before every write; after the first, the client has taken
        // the bytes of the one before.
        const auto took_some = [this](const boost::system::error_code& error, std::size_t bytes) {
            if (!error && bytes != 0) {
                ticket_.wrote(queued());
            }
            return boost::asio::transfer_all()(error, bytes);
        };
        writing_ = true;
        look_at_send_queue();
        const auto written = [self = shared(), close](const boost::system::error_code& error, std::size_t bytes) {
            self->on_write(error, bytes, close);
        };
        if (body_) {
            return boost::asio::async_write(
                stream_, boost::beast::buffers_cat(boost::asio::buffer(answer_), boost::asio::buffer(*body_)),
                took_some, written);
        }
        boost::asio::async_write(stream_, boost::asio::buffer(answer_), took_some, written);
    }

    void on_write(const boost::system::error_code& error, std::size_t, bool close) override
    {
        body_.reset();
        writing_ = false;
        look_timer_.cancel();
        if (error) {
            return fail(error, "write");
        }
        if (close && unread_input_) {
            // Within the request's time as a whole, however slowly it comes.
            boost::beast::get_lowest_layer(stream_).expires_after(timeouts::current().request);
            ticket_.enter(admission::stage::closing);
            buffer_.consume(buffer_.size());
            buffer_.shrink_to_fit();
            std::string().swap(answer_);
            SSL_set_mode(stream_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
            return drain();
        }
        if (close) {
            return do_close();
        }
        request_ = {};
        answered_ = true;
        if (answer_.capacity() > buffer_limit) {
            // A large answer's room is not held by an idle connection.
            std::string().swap(answer_);
        }
        do_read();
    }

    void do_close() override
    {
        ticket_.enter(admission::stage::closing);
        boost::beast::get_lowest_layer(stream_).expires_after(timeouts::current().shutdown);
        stream_.async_shutdown([self = shared()](const boost::system::error_code& error) { self->on_shutdown(error); });
    }

    // A client that closes without its own TLS close notification after a
    // complete answer is the common case, not a fault.
    void on_shutdown(const boost::system::error_code& error)
    {
        if (error && error != boost::asio::ssl::error::stream_truncated && error != boost::asio::error::eof) {
            fail(error, "on_shutdown");
        }
    }

protected:
    // Sends the answer of request_ when held is released or its limit has
    // passed, whichever comes first.
    void hold(std::shared_ptr<http::rest::endpoint::held_answer> held, response_type&& response)
    {
        held_ = std::move(held);
        held_response_ = std::move(response);
        hold_timer_.expires_after(held_->limit());
        hold_timer_.async_wait([self = shared()](const boost::system::error_code&) { self->answer_held(); });
        // The release comes on the controller thread: through the gate of
        // this connection's context, which takes nothing once that context
        // is going away.
        auto executor = stream_.get_executor();
        auto gate = boost::asio::use_service<wss::server::push_gate_service>(
                        boost::asio::query(executor, boost::asio::execution::context))
                        .gate();
        held_->on_release([weak = std::weak_ptr<session>(shared()), executor, gate] {
            gate->pass(executor, [weak] {
                if (auto self = weak.lock()) {
                    self->answer_held();
                }
            });
        });
    }

    void answer_held()
    {
        if (!held_) {
            return;
        }
        held_.reset();
        hold_timer_.cancel();
        complete(request_, held_response_);
    }

    // Sorts out a failed read; on success the request is in request_.
    bool read_completed(const boost::system::error_code& error)
    {
        if (closed_for_room_) {
            // Read before the close came, and no answer can go out now:
            // not carried out either.
            return false;
        }
        if (error == boost::beast::http::error::end_of_stream) {
            do_close();
            return false;
        }
        if (error == boost::beast::error::timeout && !parser_->got_some()) {
            // Nothing of a request came: an idle connection, not a fault.
            BOOST_LOG_TRIVIAL(debug) << "[server_https_session] read: idle connection closed";
            return false;
        }
        if (error == boost::asio::ssl::error::stream_truncated) {
            // The client went away without its TLS close notification.
            BOOST_LOG_TRIVIAL(debug) << "[server_https_session] read: connection closed by the client";
            return false;
        }
        if (error == boost::beast::http::error::body_limit) {
            refuse_body();
            return false;
        }
        if (error) {
            fail(error, "read");
            if (own_answers::malformed(error)) {
                ticket_.enter(admission::stage::busy);
                send_response(own_answers::bad_request());
            }
            return false;
        }
        request_ = parser_->release();
        parser_.reset();
        // Being answered: never closed for room.
        ticket_.enter(admission::stage::busy);
        return true;
    }

    // Gives the connection and the request to a new WebSocket session; this
    // session ends. A request whose key is not one a client may send gets 400
    // and the connection closes.
    template <typename WebSocketSession>
    void hand_over()
    {
        const auto key = request_[boost::beast::http::field::sec_websocket_key];
        if (!ws::is_valid_handshake_key({key.data(), key.size()})) {
            auto response = own_answers::bad_handshake_key(request_.version());
            return complete(request_, response);
        }
        boost::beast::get_lowest_layer(stream_).expires_never();
        // Busy until the new session holds the ticket: a close for room
        // routed here would find this session gone.
        auto next = std::make_shared<WebSocketSession>(std::move(stream_));
        next->keep(std::move(ticket_));
        next->accept(std::move(request_));
    }

    // Finishes an answer made by the handler, logs it and sends it.
    void complete(const request_type& request, response_type& response)
    {
        const auto type = response[boost::beast::http::field::content_type];
        std::string content_type;
        content_type.reserve(type.size() + 15);
        content_type.append(type.data(), type.size());
        content_type += "; charset=UTF-8";
        response.set(boost::beast::http::field::content_type, content_type);
        response.content_length(body_ ? body_->size() : response.body().size());
        // No browser takes an answer for another type than it says.
        response.set("X-Content-Type-Options", "nosniff");
        log_access(request, response);
        send_response(std::move(response));
    }

    // 413 for the request being read; the connection closes after it, the
    // rest of the body unread.
    void refuse_body()
    {
        unread_input_ = true;
        auto& request = parser_->get();
        auto response = own_answers::payload_too_large(request.version());
        complete(request, response);
    }

    // What the client still sends after its last answer (the rest of a body
    // refused, requests after it) is read and dropped, up to a bound and
    // within the request's time: closing with it unread would reset the
    // connection, and the client could lose the answer. The connection owes
    // its client nothing meanwhile: it may be closed for room at once, and
    // holds no buffers of its own.
    void drain()
    {
        if (drained_ > request_limits::body) {
            return do_close();
        }
        static thread_local char dropped[4096];
        stream_.async_read_some(boost::asio::buffer(dropped),
                                [self = shared()](const boost::system::error_code& error, std::size_t bytes) {
                                    self->drained_ += bytes;
                                    if (self->closed_for_room_) {
                                        return;
                                    }
                                    if (error == boost::beast::error::timeout) {
                                        // Closed by its time, not a fault.
                                        BOOST_LOG_TRIVIAL(debug)
                                            << "[server_https_session] read: still sending after its last answer "
                                               "when the request's time ran out; connection closed";
                                        return;
                                    }
                                    if (error) {
                                        return self->do_close();
                                    }
                                    self->drain();
                                });
    }

public:
    // Closed by the listener to make room for a fresh connection: what is
    // pending ends, without a line of its own. A request read before the
    // close came is not carried out. One that owed its client nothing drops
    // what its client sent meanwhile first, so that the close reaches the
    // client after the last answer, not as a reset that could cost it that
    // answer.
    void close_for_room()
    {
        const auto stage = ticket_.picked();
        if (!stage) {
            return; // moved on before the close came
        }
        ticket_.closed();
        closed_for_room_ = true;
        hold_timer_.cancel();
        look_timer_.cancel();
        auto& socket = boost::beast::get_lowest_layer(stream_).socket();
        if (*stage == admission::stage::idle || *stage == admission::stage::closing) {
            room::drop_unread(socket, request_limits::body);
        }
        boost::beast::get_lowest_layer(stream_).close();
    }

protected:
    std::size_t client_bytes() { return room::unread_bytes(boost::beast::get_lowest_layer(stream_).socket()); }

    // The socket's send queue, asked on the connection's own thread while it
    // holds the socket.
    std::optional<std::size_t> queued()
    {
        auto& socket = boost::beast::get_lowest_layer(stream_).socket();
        if (!socket.is_open()) {
            return std::nullopt;
        }
        return send_queue::unsent(socket.native_handle());
    }

    // While an answer is written, its send queue now and then: a client that
    // reads slowly but steadily takes bytes between the writes, which the
    // system wakes only once much of the queue has gone. The write's end
    // or a close stops it (a look already due when the write ended finds
    // nothing to look at: the stream may have gone to a WebSocket session).
    void look_at_send_queue()
    {
        look_timer_.expires_after(look_interval);
        look_timer_.async_wait([self = shared()](const boost::system::error_code& error) {
            if (error || !self->writing_ || self->closed_for_room_) {
                return;
            }
            self->ticket_.looked(self->queued());
            self->look_at_send_queue();
        });
    }

    // Reads into first_record_ from the offset given to its end.
    void read_first_record(std::size_t from)
    {
        boost::asio::async_read(
            boost::beast::get_lowest_layer(stream_).socket(),
            boost::asio::buffer(&first_record_[from], first_record_.size() - from),
            [self = shared()](const boost::system::error_code& error, std::size_t) { self->on_first_record(error); });
    }

    // Failures of one kind past a small rate are counted, not written.
    void fail(const boost::system::error_code& error, const char* what)
    {
        if (closed_for_room_) {
            return;
        }
        logging::log_repeated(boost::log::trivial::error, logging::error_kind(what, error), [&] {
            return std::string("[server_https_session] ") + what + ": [" + error.category().name() + "] " +
                   error.message();
        });
    }

    std::shared_ptr<session> shared() { return std::static_pointer_cast<session>(shared_from_this()); }

    // First, so that it goes last, when the rest of the connection is freed.
    admission::ticket ticket_;
    tls_stream stream_;
    boost::beast::flat_buffer buffer_{buffer_limit};
    request_type request_;
    std::string answer_; // the bytes of the answer being written, kept between answers
    std::shared_ptr<const std::string> body_; // its body, when its handler shares it
    std::optional<request_parser> parser_;
    bool unread_input_ = false; // the last answer left some of what the client sent unread
    std::size_t drained_ = 0; // bytes read and dropped after it
    bool closed_for_room_ = false;
    bool writing_ = false; // an answer is being written
    bool answered_ = false; // a request was answered, the connection kept alive
    std::string first_record_; // the client's first record, read whole before the handshake takes it
    bool silent_too_long_ = false; // no first record within the handshake's time
    bool spoke_ = false; // the first record came
    boost::asio::steady_timer hold_timer_;
    boost::asio::steady_timer look_timer_; // the next look at the send queue of the answer being written
    std::shared_ptr<http::rest::endpoint::held_answer> held_;
    response_type held_response_;
};

} // namespace orvi::connection::https::server
