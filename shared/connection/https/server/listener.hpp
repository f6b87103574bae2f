#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/log/trivial.hpp>
#include <boost/system/error_code.hpp>

#include "shared/connection/common/server/ilistener.hpp"
#include "shared/platform/listener_socket.hpp"

namespace orvi::connection::https::server {

// Owns the listening socket and turns every accepted connection into a
// Session, which it starts and forgets. Connections are handed to the
// contexts of the pool in turn, each run by one thread (the listener's own
// context when the pool is empty). Sessions are created from the TLS context under ssl_mutex, the
// lock its reloads take. A failed accept (most often: out of descriptors) is
// retried after a pause; a run of failures is logged at its first and, with
// its count, when an accept succeeds again.
template <typename Session>
class listener : public common::server::ilistener {
public:
    static constexpr std::chrono::milliseconds accept_pause{100};

    listener(boost::asio::io_context& context, boost::asio::ssl::context& ssl_context, std::mutex& ssl_mutex,
             const boost::asio::ip::tcp::endpoint& endpoint, std::vector<boost::asio::io_context*> pool)
        : acceptor_(context)
        , socket_(context)
        , pause_(context)
        , ssl_context_(ssl_context)
        , ssl_mutex_(ssl_mutex)
        , pool_(std::move(pool))
    {
        if (pool_.empty()) {
            pool_.push_back(&context);
        }
        listening_ = set_up(endpoint);
        if (listening_) {
            BOOST_LOG_TRIVIAL(debug) << "[server_https_listener] listening for connections on "
                                     << endpoint.address().to_string() << ":" << endpoint.port() << "...";
        }
    }

    bool is_listening() const override { return listening_; }

    void run() override
    {
        if (listening_) {
            do_accept();
        }
    }

    void do_accept() override
    {
        auto self = std::static_pointer_cast<listener>(shared_from_this());
        // A context of the pool runs on one thread, so a connection's
        // operations and timers never run at the same time.
        socket_ = boost::asio::ip::tcp::socket(*pool_[next_]);
        next_ = (next_ + 1) % pool_.size();
        acceptor_.async_accept(socket_, [self](const boost::system::error_code& error) { self->on_accept(error); });
    }

    void on_accept(const boost::system::error_code& error) override
    {
        if (error) {
            return pause(error);
        }
        if (failures_ != 0) {
            BOOST_LOG_TRIVIAL(warning) << "[server_https_listener] accept: resumed after " << failures_
                                       << " failed attempts";
            failures_ = 0;
        }
        try {
            // Answers and pushes are small and written whole: no
            // coalescing delay behind the peer's delayed ACK.
            boost::system::error_code ignored;
            socket_.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
            auto executor = socket_.get_executor();
            std::shared_ptr<Session> session;
            {
                std::lock_guard<std::mutex> lock(ssl_mutex_);
                session = std::make_shared<Session>(std::move(socket_), ssl_context_);
            }
            // The session starts on its own context's thread.
            boost::asio::post(executor, [session] { session->run(); });
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(error) << "[server_https_listener] session: " << e.what();
        }
        do_accept();
    }

private:
    // Tries the next accept after a pause instead of at once: a full
    // descriptor table fails every try until a connection closes.
    void pause(const boost::system::error_code& error)
    {
        if (failures_++ == 0) {
            fail(error, "accept");
        }
        pause_.expires_after(accept_pause);
        auto self = std::static_pointer_cast<listener>(shared_from_this());
        pause_.async_wait([self](const boost::system::error_code&) { self->do_accept(); });
    }

    // Opens, configures, binds and listens; a failed step is logged and ends it.
    bool set_up(const boost::asio::ip::tcp::endpoint& endpoint)
    {
        boost::system::error_code error;
        acceptor_.open(endpoint.protocol(), error);
        if (error) {
            fail(error, "acceptor::open");
            return false;
        }
        platform::set_listener_address_option(acceptor_, error);
        if (error) {
            fail(error, "acceptor::set_option");
            return false;
        }
        platform::bind_listener(acceptor_, endpoint, error);
        if (error) {
            fail(error, "acceptor::bind");
            return false;
        }
        acceptor_.listen(boost::asio::socket_base::max_listen_connections, error);
        if (error) {
            fail(error, "acceptor::listen");
            return false;
        }
        return true;
    }

    void fail(const boost::system::error_code& error, const char* what)
    {
        BOOST_LOG_TRIVIAL(error) << "[server_https_listener] " << what << ": [" << error.category().name() << "] "
                                 << error.message();
    }

    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer pause_;
    std::uint64_t failures_ = 0; // failed accepts in a row
    boost::asio::ssl::context& ssl_context_;
    std::mutex& ssl_mutex_;
    bool listening_ = false;
    std::vector<boost::asio::io_context*> pool_;
    std::size_t next_ = 0;
};

} // namespace orvi::connection::https::server
