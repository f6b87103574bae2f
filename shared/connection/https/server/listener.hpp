#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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
#include "shared/platform/listener_socket.hpp"

namespace orvi::connection::https::server {

// Owns the listening socket and turns every accepted connection into a
// Session, which it starts and forgets. Where the platform lets several
// contexts accept on one socket, every context of the pool accepts for
// itself on a descriptor of its own and keeps what it accepted (no hand-over
// between threads) unless it took more than another, as the one thread that
// wakes first does in a burst; otherwise the listener's context accepts and hands the
// connections to the contexts of the pool in turn. Each context is run by one
// thread (the listener's own context when the pool is empty). Sessions are
// created from the TLS context under ssl_mutex, the lock its reloads take. A
// failed accept (most often: out of descriptors) is retried after a pause by
// the acceptor that failed; a run of failures is logged at its first and,
// with its count, when an accept succeeds again. An acceptor takes a ticket
// of the admission before it accepts: without room it waits, the kernel's
// backlog holding new connections meanwhile.
template <typename Session>
class listener : public common::server::ilistener {
public:
    static constexpr std::chrono::milliseconds accept_pause{100};
    // How often an acceptor without room looks again.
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
        acceptors_.push_back(std::make_unique<acceptor>(context));
        listening_ = set_up(acceptors_.front()->socket, endpoint);
        if (listening_ && pool_.size() > 1 && platform::listener_shareable()) {
            share(context);
        }
        own_ = acceptors_.size() == pool_.size() && (pool_.size() > 1 || pool_.front() == &context);
        if (listening_) {
            BOOST_LOG_TRIVIAL(debug) << "[server_https_listener] listening for connections on "
                                     << endpoint.address().to_string() << ":" << endpoint.port() << "...";
        }
    }

    bool is_listening() const override { return listening_; }

    void run() override
    {
        if (listening_) {
            for (std::size_t i = 0; i < acceptors_.size(); ++i) {
                do_accept(i);
            }
        }
    }

    void do_accept() override { do_accept(0); }

    void on_accept(const boost::system::error_code& error) override { on_accept(0, error); }

    // Closes every socket and timer of the listener while their contexts
    // still exist (the contexts stopped); pending accepts end as aborted.
    void close()
    {
        acceptors_.clear();
    }

private:
    // One accept loop: its listening descriptor, the socket the next
    // connection goes into, and the pause after a failure.
    struct acceptor {
        explicit acceptor(boost::asio::io_context& context)
            : socket(context)
            , peer(context)
            , pause(context)
        {
        }
        boost::asio::ip::tcp::acceptor socket;
        boost::asio::ip::tcp::socket peer;
        boost::asio::steady_timer pause;
        admission::ticket ticket; // for the connection accepted next
        std::atomic<std::uint64_t> accepted{0}; // connections given to this acceptor's context
    };

    static constexpr std::uint64_t balance_slack = 2;

    void do_accept(std::size_t index)
    {
        if (index >= acceptors_.size()) {
            return;
        }
        auto& unit = *acceptors_[index];
        if (!unit.ticket) {
            auto ticket = admission_->try_admit();
            if (!ticket) {
                return wait_for_room(index);
            }
            unit.ticket = std::move(*ticket);
        }
        // A context of the pool runs on one thread, so a connection's
        // operations and timers never run at the same time. An acceptor of
        // its own context keeps its connections unless it took too many.
        if (!own_) {
            unit.peer = boost::asio::ip::tcp::socket(*pool_[next_]);
            next_ = (next_ + 1) % pool_.size();
        }
        auto self = std::static_pointer_cast<listener>(shared_from_this());
        unit.socket.async_accept(unit.peer,
                                 [self, index](const boost::system::error_code& error) { self->on_accept(index, error); });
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
        try {
            const auto target = own_ ? balanced(index) : index;
            boost::asio::ip::tcp::socket connection(std::move(acceptors_[index]->peer));
            if (target != index) {
                // Handed to the acceptor that took fewer: a burst of
                // connections that one thread wins would all stay on it.
                boost::asio::ip::tcp::socket moved(acceptors_[target]->socket.get_executor());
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
            acceptors_[index]->ticket.accepted();
            session->keep(std::move(acceptors_[index]->ticket));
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
    // itself unless it took balance_slack more than another.
    std::size_t balanced(std::size_t index)
    {
        std::size_t fewest = index;
        auto least = acceptors_[index]->accepted.load(std::memory_order_relaxed);
        const auto own = least;
        for (std::size_t i = 0; i < acceptors_.size(); ++i) {
            const auto count = acceptors_[i]->accepted.load(std::memory_order_relaxed);
            if (count < least) {
                least = count;
                fewest = i;
            }
        }
        const auto target = own >= least + balance_slack ? fewest : index;
        acceptors_[target]->accepted.fetch_add(1, std::memory_order_relaxed);
        return target;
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

    // Without room for a connection: looks again after a pause, with no line
    // (the bound is expected to be reached).
    void wait_for_room(std::size_t index) { retry_after(index, admission_pause); }

    void retry_after(std::size_t index, std::chrono::milliseconds delay)
    {
        auto& timer = acceptors_[index]->pause;
        timer.expires_after(delay);
        auto self = std::static_pointer_cast<listener>(shared_from_this());
        timer.async_wait([self, index](const boost::system::error_code& error) {
            if (error != boost::asio::error::operation_aborted) {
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
            auto unit = std::make_unique<acceptor>(*context);
            boost::system::error_code error;
            platform::share_listener(acceptors_.front()->socket, unit->socket, error);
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
    bool set_up(boost::asio::ip::tcp::acceptor& socket, const boost::asio::ip::tcp::endpoint& endpoint)
    {
        boost::system::error_code error;
        socket.open(endpoint.protocol(), error);
        if (error) {
            fail(error, "acceptor::open");
            return false;
        }
        platform::set_listener_address_option(socket, error);
        if (error) {
            fail(error, "acceptor::set_option");
            return false;
        }
        platform::bind_listener(socket, endpoint, error);
        if (error) {
            fail(error, "acceptor::bind");
            return false;
        }
        socket.listen(boost::asio::socket_base::max_listen_connections, error);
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
    std::shared_ptr<admission> admission_ = std::make_shared<admission>();
    std::vector<std::unique_ptr<acceptor>> acceptors_;
    std::atomic<std::uint64_t> failures_{0}; // failed accepts in a row, of all acceptors
    boost::asio::ssl::context& ssl_context_;
    std::mutex& ssl_mutex_;
    bool listening_ = false;
    bool own_ = false; // every acceptor keeps its connections on its own context
    std::vector<boost::asio::io_context*> pool_;
    std::size_t next_ = 0;
};

} // namespace orvi::connection::https::server
