/*
 * Runs the recording TCP server. The constructor binds port 0 for a free port, queues an accept,
 * and runs the io_context on one thread until the destructor closes everything. Each accepted
 * socket is moved into the shared state's list, greeted, then read in a chain of async reads that
 * all append to one shared text. The test thread reads counters under the mutex and waits on a
 * condition variable that each change notifies.
 */
#include "tests/support/line_recorder.hpp"

#include <array>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace orvi::test {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Handlers hold this through shared_ptr, so it stays alive while any read is pending.
struct line_recorder::state {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::string received;
    std::size_t connections = 0;
    std::size_t closed = 0;
    // A std::list keeps earlier elements at fixed addresses when new sockets are appended, and the
    // read chains hold references to them.
    std::list<tcp::socket> sockets;

    bool wait(std::chrono::milliseconds timeout, const std::function<bool()>& done) const
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is checked first, so a condition already met returns true at once. It is
        // rechecked after each notify, and false means it was still unmet at the timeout.
        return changed.wait_for(lock, timeout, done);
    }
};

namespace {

void do_read(std::shared_ptr<line_recorder::state> state, tcp::socket& socket,
             std::shared_ptr<std::array<char, 65536>> buffer)
{
    // The handler shares the buffer so it outlives each pending read. The socket is taken by
    // reference, which the list's stable elements allow.
    socket.async_read_some(net::buffer(*buffer), [state, &socket, buffer](boost::system::error_code error, std::size_t n) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            // n is 0 when nothing arrived, so appending unconditionally adds nothing in that case.
            state->received.append(buffer->data(), n);
            if (error) {
                // Any error, end of file included, counts as a close and ends this connection's
                // read chain.
                ++state->closed;
            }
        }
        // Notified after the lock is released, so woken waiters can take the mutex at once.
        state->changed.notify_all();
        if (!error) {
            do_read(state, socket, buffer);
        }
    });
}

} // namespace

line_recorder::line_recorder(std::string greeting, const net::ip::address& address)
    : acceptor_(context_, tcp::endpoint(address, 0)), state_(std::make_shared<state>()), greeting_(std::move(greeting))
{
    // Port 0 lets the system pick a free port, which is read back here.
    port_ = acceptor_.local_endpoint().port();
    do_accept();
    // The thread starts after the first accept is queued, so run() has work and does not return at
    // once.
    thread_ = std::thread([this] { context_.run(); });
}

line_recorder::~line_recorder()
{
    // Runs on the io thread, which alone touches the acceptor and sockets. Once they are closed,
    // pending operations fail and queue nothing new, run() returns and join completes.
    net::post(context_, [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        for (auto& socket : state_->sockets) {
            socket.close(ignored);
        }
    });
    thread_.join();
}

void line_recorder::do_accept()
{
    acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
        if (error) {
            // An error, such as the acceptor being closed by the destructor, ends the accept loop.
            return;
        }
        tcp::socket* accepted = nullptr;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->sockets.push_back(std::move(socket));
            accepted = &state_->sockets.back();
            ++state_->connections;
        }
        state_->changed.notify_all();
        if (!greeting_.empty()) {
            boost::system::error_code ignored;
            // The greeting is written synchronously on the io thread before reading starts. A
            // write error is ignored, so the read chain still begins.
            net::write(*accepted, net::buffer(greeting_), ignored);
        }
        do_read(state_, *accepted, std::make_shared<std::array<char, 65536>>());
        // Re-arms the accept so later clients are taken too.
        do_accept();
    });
}

std::string line_recorder::received() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->received;
}

std::size_t line_recorder::connections() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->connections;
}

std::size_t line_recorder::closed() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->closed;
}

bool line_recorder::wait_for_bytes(std::size_t count, std::chrono::milliseconds timeout) const
{
    return state_->wait(timeout, [&] { return state_->received.size() >= count; });
}

bool line_recorder::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const
{
    return state_->wait(timeout, [&] { return state_->connections >= count; });
}

bool line_recorder::wait_for_closed(std::size_t count, std::chrono::milliseconds timeout) const
{
    return state_->wait(timeout, [&] { return state_->closed >= count; });
}

} // namespace orvi::test
