#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/log/trivial.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "shared/connection/common/server/ilistener.hpp"
#include "shared/connection/https/server/admission.hpp"
#include "shared/logging/repeat_limit.hpp"
#include "shared/platform/listener_socket.hpp"

namespace orvi::connection::https::server {

// Owns the listening socket and turns every accepted connection into a
// Session, which it starts and forgets. Where the platform lets several
// contexts accept on one socket, every context of the pool accepts for
// itself on a descriptor of its own and keeps what it accepted (no hand-over
// between threads) unless its context holds more live connections than
// another's, as the one thread that wakes first makes it in a burst: then the
// context that holds fewest gets the connection. A connection counts from its
// accept to its end (a WebSocket held open for as long as it is open).
// Otherwise the listener's context accepts and hands the connections to the
// contexts of the pool in turn. Each context is run by one
// thread (the listener's own context when the pool is empty). Sessions are
// created from the TLS context under ssl_mutex, the lock its reloads take. A
// failed accept (most often: out of descriptors) is retried after a pause by
// the acceptor that failed; a run of failures is logged at its first and,
// with its count, when an accept succeeds again. An accepted connection
// takes a ticket of the admission: at the bound, by closing a connection
// that waits on its client, so that the backlog keeps moving; when none may
// be closed, the acceptor holds the connection and looks again after a
// pause, or when the admission wakes it (a place given back), the kernel's
// backlog holding the next ones meanwhile.
template <typename Session>
class listener : public common::server::ilistener {
public:
    static constexpr std::chrono::milliseconds accept_pause{100};
    // How often an acceptor holding a connection without room looks again.
    static constexpr std::chrono::milliseconds admission_pause{20};

    listener(boost::asio::io_context& context, boost::asio::ssl::context& ssl_context, std::mutex& ssl_mutex,
             const boost::asio::ip::tcp::endpoint& endpoint, std::vector<boost::asio::io_context*> pool)
        : protocol_(endpoint.protocol())
        , ssl_context_(ssl_context)
        , ssl_mutex_(ssl_mutex)
        , pool_(std::move(pool))
    {
        if (pool_.empty()) {
            pool_.push_back(&context);
        }
        acceptors_.push_back(std::make_unique<accept_loop>(context));
        listening_ = set_up(acceptors_.front()->acceptor, endpoint);
        if (listening_ && pool_.size() > 1 && platform::listener_shareable()) {
            share(context);
        }
        own_ = acceptors_.size() == pool_.size() && (pool_.size() > 1 || pool_.front() == &context);
        admission_ = std::make_shared<admission>(acceptors_.size());
        if (listening_) {
            BOOST_LOG_TRIVIAL(debug) << "[server_https_listener] listening for connections on "
                                     << endpoint.address().to_string() << ":" << endpoint.port() << "...";
        }
    }

    bool is_listening() const override { return listening_; }

    void run() override
    {
        if (listening_) {
            std::vector<boost::asio::any_io_executor> executors;
            for (const auto& unit : acceptors_) {
                executors.push_back(unit->acceptor.get_executor());
            }
            std::weak_ptr<listener> weak = std::static_pointer_cast<listener>(shared_from_this());
            admission_->on_room([weak, executors](std::size_t index) {
                if (index < executors.size()) {
                    boost::asio::post(executors[index], [weak, index] {
                        if (auto self = weak.lock()) {
                            self->woken(index);
                        }
                    });
                }
            });
            for (std::size_t i = 0; i < acceptors_.size(); ++i) {
                do_accept(i);
            }
        }
    }

    // Closes every socket and timer of the listener while their contexts
    // still exist (the contexts stopped); pending accepts end as aborted.
    void close()
    {
        admission_->on_room(nullptr);
        acceptors_.clear();
    }

private:
    // One accept loop: its listening descriptor, the socket the next
    // connection goes into, and the pause after a failure.
    struct accept_loop {
        explicit accept_loop(boost::asio::io_context& context)
            : acceptor(context)
            , incoming(context)
            , pause(context)
        {
        }
        boost::asio::ip::tcp::acceptor acceptor;
        boost::asio::ip::tcp::socket incoming;
        boost::asio::steady_timer pause;
        bool waiting = false; // incoming is accepted and waits for room
        std::chrono::steady_clock::time_point accepted; // when incoming was
        std::uint64_t turn = 0; // of the pause: one woken early makes its timer's end stale
    };

    void do_accept(std::size_t index)
    {
        if (index >= acceptors_.size()) {
            return;
        }
        auto& unit = *acceptors_[index];
        if (unit.waiting) {
            return admit(index);
        }
        // A context of the pool runs on one thread, so a connection's
        // operations and timers never run at the same time. An acceptor of
        // its own context keeps its connections unless it holds too many.
        if (!own_) {
            unit.incoming = boost::asio::ip::tcp::socket(*pool_[next_]);
            next_ = (next_ + 1) % pool_.size();
        }
        auto self = std::static_pointer_cast<listener>(shared_from_this());
        unit.acceptor.async_accept(
            unit.incoming, [self, index](const boost::system::error_code& error) { self->on_accept(index, error); });
    }

    void on_accept(std::size_t index, const boost::system::error_code& error)
    {
        if (index >= acceptors_.size() || error == boost::asio::error::operation_aborted) {
            return;
        }
        if (error) {
            return pause(index, error);
        }
        if (const auto failed = failures_.exchange(0, std::memory_order_relaxed); failed != 0) {
            BOOST_LOG_TRIVIAL(warning) << "[server_https_listener] accept: resumed after " << failed
                                       << " failed attempts";
        }
        acceptors_[index]->waiting = true;
        acceptors_[index]->accepted = std::chrono::steady_clock::now();
        admit(index);
    }

    // The admission says a place may be there for the connection the
    // acceptor holds.
    void woken(std::size_t index)
    {
        if (index < acceptors_.size() && acceptors_[index]->waiting) {
            ++acceptors_[index]->turn;
            acceptors_[index]->pause.cancel();
            admit(index);
        }
    }

    // Starts a session for the accepted connection of the acceptor, if it
    // gets a ticket; otherwise looks again after a pause.
    void admit(std::size_t index)
    {
        auto& unit = *acceptors_[index];
        admission::stage closed{};
        std::chrono::steady_clock::duration wait{};
        auto ticket =
            admission_->admit(index, unit.accepted, platform::waiting_connections(unit.acceptor), closed, wait);
        if (!ticket) {
            return wait_for_room(index, wait);
        }
        if (closed != admission::stage::busy) {
            logging::log_repeated(boost::log::trivial::debug, "connection bound", [closed] {
                return std::string("[server_https_listener] at the connection bound: closed a connection for a "
                                   "fresh one, ") +
                       stage_name(closed);
            });
        }
        unit.waiting = false;
        try {
            const auto target = own_ ? balanced(index) : index;
            boost::asio::ip::tcp::socket connection(std::move(acceptors_[index]->incoming));
            if (target != index) {
                // Handed to the context that holds fewer: a burst of
                // connections that one thread wins would all stay on it.
                boost::asio::ip::tcp::socket moved(acceptors_[target]->acceptor.get_executor());
                boost::system::error_code error;
                platform::move_connection(connection, moved, protocol_, error);
                if (error) {
                    throw boost::system::system_error(error, "hand-over");
                }
                connection = std::move(moved);
            }
            // Answers and pushes are small and written whole: no
            // coalescing delay behind the peer's delayed ACK.
            boost::system::error_code ignored;
            connection.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
            auto executor = connection.get_executor();
            std::shared_ptr<Session> session;
            {
                std::lock_guard<std::mutex> lock(ssl_mutex_);
                session = std::make_shared<Session>(std::move(connection), ssl_context_);
            }
            // Counted for the acceptor whose context runs it (the one
            // acceptor's when it hands out in turn).
            ticket->accepted(target);
            session->keep(std::move(*ticket));
            if (own_ && target == index) {
                session->run();
            } else {
                // The session starts on its own context's thread.
                boost::asio::post(executor, [session] { session->run(); });
            }
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(error) << "[server_https_listener] session: " << e.what();
        }
        do_accept(index);
    }

    // The acceptor whose context gets the connection accepted by index:
    // itself, unless its context holds more live connections than another's:
    // then the one whose context holds fewest.
    std::size_t balanced(std::size_t index) const
    {
        std::size_t fewest = index;
        auto least = admission_->live(index);
        for (std::size_t i = 0; i < acceptors_.size(); ++i) {
            const auto count = admission_->live(i);
            if (count < least) {
                least = count;
                fewest = i;
            }
        }
        return fewest;
    }

    // Tries the next accept after a pause instead of at once: a full
    // descriptor table fails every try until a connection closes.
    void pause(std::size_t index, const boost::system::error_code& error)
    {
        if (failures_.fetch_add(1, std::memory_order_relaxed) == 0) {
            fail(error, "accept");
        }
        retry_after(index, accept_pause);
    }

    static const char* stage_name(admission::stage stage)
    {
        switch (stage) {
        case admission::stage::idle:
            return "idle";
        case admission::stage::closing:
            return "closing";
        case admission::stage::silent:
            return "silent";
        case admission::stage::opening:
            return "in its handshake or first request";
        case admission::stage::request:
            return "sending its request";
        case admission::stage::websocket:
            return "a WebSocket";
        case admission::stage::answer:
            return "not reading its answer";
        case admission::stage::busy:
            break;
        }
        return "busy";
    }

    // Without room for a connection: looks again after a pause, or as soon as
    // a connection may be closed for room, with no line (the bound is
    // expected to be reached).
    void wait_for_room(std::size_t index, std::chrono::steady_clock::duration soonest)
    {
        using duration = std::chrono::steady_clock::duration;
        if (soonest > duration::zero() && soonest < admission_pause) {
            return retry_after(index, std::max<duration>(soonest, std::chrono::milliseconds(1)));
        }
        retry_after(index, admission_pause);
    }

    void retry_after(std::size_t index, std::chrono::steady_clock::duration delay)
    {
        auto& unit = *acceptors_[index];
        const auto turn = ++unit.turn;
        unit.pause.expires_after(delay);
        auto self = std::static_pointer_cast<listener>(shared_from_this());
        unit.pause.async_wait([self, index, turn](const boost::system::error_code& error) {
            if (error != boost::asio::error::operation_aborted && index < self->acceptors_.size() &&
                self->acceptors_[index]->turn == turn) {
                self->do_accept(index);
            }
        });
    }

    // An acceptor for every other context of the pool, on a descriptor of
    // the listening socket; without them the first accepts for all.
    void share(boost::asio::io_context& own)
    {
        for (auto* context : pool_) {
            if (context == &own) {
                continue;
            }
            auto unit = std::make_unique<accept_loop>(*context);
            boost::system::error_code error;
            platform::share_listener(acceptors_.front()->acceptor, unit->acceptor, error);
            if (error) {
                fail(error, "share");
                acceptors_.resize(1);
                return;
            }
            acceptors_.push_back(std::move(unit));
        }
        if (acceptors_.size() != pool_.size()) {
            // The listener's context is not of the pool: it hands out in turn.
            acceptors_.resize(1);
        }
    }

    // Opens, configures, binds and listens; a failed step is logged and ends it.
    bool set_up(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint)
    {
        boost::system::error_code error;
        acceptor.open(endpoint.protocol(), error);
        if (error) {
            fail(error, "acceptor::open");
            return false;
        }
        platform::set_listener_address_option(acceptor, error);
        if (error) {
            fail(error, "acceptor::set_option");
            return false;
        }
        platform::bind_listener(acceptor, endpoint, error);
        if (error) {
            fail(error, "acceptor::bind");
            return false;
        }
        acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
        if (error) {
            fail(error, "acceptor::listen");
            return false;
        }
        return true;
    }

    static void fail(const boost::system::error_code& error, const char* what)
    {
        BOOST_LOG_TRIVIAL(error) << "[server_https_listener] " << what << ": [" << error.category().name() << "] "
                                 << error.message();
    }

    boost::asio::ip::tcp protocol_;
    std::shared_ptr<admission> admission_; // counts a connection for the acceptor whose context runs it
    std::vector<std::unique_ptr<accept_loop>> acceptors_;
    std::atomic<std::uint64_t> failures_{0}; // failed accepts in a row, of all acceptors
    boost::asio::ssl::context& ssl_context_;
    std::mutex& ssl_mutex_;
    bool listening_ = false;
    bool own_ = false; // every acceptor keeps its connections on its own context
    std::vector<boost::asio::io_context*> pool_;
    std::size_t next_ = 0;
};

} // namespace orvi::connection::https::server
