#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/log/trivial.hpp>

#include "shared/connection/common/server/iserver.hpp"
#include "shared/connection/https/server/timeouts.hpp"
#include "shared/logging/outside_input.hpp"
#include "shared/platform/listener_socket.hpp"

namespace orvi::connection::https::server {

// A TLS server: a listener on address:port over a pool of worker threads,
// each running an I/O context of its own. The product supplies
// init_ssl_context.
template <typename Listener>
class server : public common::server::iserver {
public:
    server(const boost::asio::ip::address& address, int port, int threads)
        : address_(address)
        , port_(port)
        , threads_(threads < 1 ? 1 : threads)
        , ssl_context_(make_ssl_context())
    {
    }

    ~server() override
    {
        // Worker threads and pending connections may not outlive the server.
        if (io_context_) {
            stop();
        }
    }

    server(const server&) = delete;
    server& operator=(const server&) = delete;

    void start() override
    {
        BOOST_LOG_TRIVIAL(debug) << "[server_https] starting...";
        raise_descriptor_limit();
        // One I/O context per worker: a connection lives on one thread from
        // accept to close, so its handlers never wait on another thread's
        // lock or wake-up. The first context also runs the accept loop.
        guards_.clear();
        contexts_.clear();
        for (int i = 0; i < threads_; ++i) {
            contexts_.push_back(std::make_shared<boost::asio::io_context>(1));
            // A worker waits for connections even while its context has none.
            guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
        }
        io_context_ = contexts_.front();
        if (!init_ssl_context()) {
            // Nothing is served without them; the next try may find them
            // in place (the certificate tool made them, a file came back).
            const auto every = std::chrono::duration_cast<std::chrono::seconds>(timeouts::current().tls_retry);
            BOOST_LOG_TRIVIAL(error) << "[server_https] start: unable to initialize SSL context; not serving, "
                                     << "trying again every " << every.count() << " s";
            retry_ = std::make_unique<boost::asio::steady_timer>(*io_context_);
            retry_later();
            run_workers();
            return;
        }
        if (listen()) {
            run_workers();
            BOOST_LOG_TRIVIAL(debug) << "[server_https] started with " << workers_.size() << " worker threads";
        }
    }

    void stop() override
    {
        BOOST_LOG_TRIVIAL(debug) << "[server_https] stopping...";
        if (io_context_) {
            for (const auto& context : contexts_) {
                context->stop();
            }
            for (auto& worker : workers_) {
                worker.join();
            }
            workers_.clear();
            guards_.clear();
            retry_.reset();
            // The listener holds sockets and timers of every context: they
            // go while all the contexts still exist.
            if (listener_) {
                listener_->close();
                listener_.reset();
            }
            io_context_.reset();
            contexts_.clear();
        }
        BOOST_LOG_TRIVIAL(debug) << "[server_https] stopped";
    }

    // A TLS context with this server's options, without certificate or key.
    static boost::asio::ssl::context make_ssl_context()
    {
        boost::asio::ssl::context context(boost::asio::ssl::context::tls_server);
        context.set_options(boost::asio::ssl::context::no_compression | boost::asio::ssl::context::default_workarounds);
        return context;
    }

    bool is_running() const override { return io_context_ && !io_context_->stopped(); }
    boost::asio::ip::address address() const override { return address_; }
    int port() const override { return port_; }
    int threads() const override { return threads_; }

protected:
    // Loads certificate and key into the TLS context; true when both loaded.
    virtual bool init_ssl_context() = 0;

    // New connections are made from fresh, a context loaded beforehand, from
    // now on; those made before keep the context they were made from. Only
    // the swap is done under the lock, the old context goes after it.
    void replace_ssl_context(boost::asio::ssl::context fresh)
    {
        std::lock_guard<std::mutex> lock(ssl_mutex_);
        std::swap(ssl_context_, fresh);
    }

    boost::asio::ssl::context& ssl_context() { return ssl_context_; }
    // Held while the TLS context changes and while a connection is created from it.
    std::mutex& ssl_mutex() { return ssl_mutex_; }

private:
    // The listener over the pool; false (logged) when it cannot listen.
    bool listen()
    {
        std::vector<boost::asio::io_context*> pool;
        for (const auto& context : contexts_) {
            pool.push_back(context.get());
        }
        listener_ = std::make_shared<Listener>(*io_context_, ssl_context_, ssl_mutex_,
                                               boost::asio::ip::tcp::endpoint(address_, port_), pool);
        if (!listener_->is_listening()) {
            BOOST_LOG_TRIVIAL(error) << "[server_https] start: listener is not listening";
            listener_.reset();
            return false;
        }
        listener_->run();
        return true;
    }

    void run_workers()
    {
        workers_.reserve(threads_);
        for (const auto& context : contexts_) {
            workers_.emplace_back([context] { work(*context); });
        }
    }

    // Certificate and key again after a while, on the first worker; each
    // failed try logs one line (the file that failed and why).
    void retry_later()
    {
        retry_->expires_after(timeouts::current().tls_retry);
        retry_->async_wait([this](const boost::system::error_code& error) {
            if (error) {
                return;
            }
            // On a worker, but about the service's own files.
            logging::own_state own;
            if (!init_ssl_context()) {
                return retry_later();
            }
            if (listen()) {
                BOOST_LOG_TRIVIAL(info) << "[server_https] SSL context initialized: serving";
            }
        });
    }

    // Every connection holds a descriptor: take all the system allows.
    static void raise_descriptor_limit()
    {
        boost::system::error_code error;
        const auto limit = platform::raise_descriptor_limit(error);
        if (error) {
            BOOST_LOG_TRIVIAL(warning) << "[server_https] descriptor limit: [" << error.category().name() << "] "
                                       << error.message();
        }
        if (limit) {
            BOOST_LOG_TRIVIAL(debug) << "[server_https] descriptor limit: " << *limit;
        }
    }

    // A handler that throws is logged; the worker goes on until the context
    // stops. A worker serves clients alone: its lines are outside input's.
    static void work(boost::asio::io_context& context)
    {
        logging::outside_input attributed;
        for (;;) {
            try {
                context.run();
                return;
            } catch (const std::exception& e) {
                BOOST_LOG_TRIVIAL(error) << "[server_https] worker: " << e.what();
            } catch (...) {
                BOOST_LOG_TRIVIAL(error) << "[server_https] worker: unknown exception";
            }
        }
    }

    boost::asio::ip::address address_;
    int port_;
    int threads_;
    std::vector<std::thread> workers_;
    std::shared_ptr<Listener> listener_;
    std::unique_ptr<boost::asio::steady_timer> retry_; // next try at certificate and key, while none loaded
    std::shared_ptr<boost::asio::io_context> io_context_;
    std::vector<std::shared_ptr<boost::asio::io_context>> contexts_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
    boost::asio::ssl::context ssl_context_;
    std::mutex ssl_mutex_;
};

} // namespace orvi::connection::https::server
