#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

namespace orvi::connection::wss::server {

// Lets threads outside an I/O context hand work to it until the context
// begins to go away. Work handed over while earlier work still waits joins
// it, so a burst (one status change for every client of the context) costs
// the context one wake-up, not one per client. The context's destruction
// closes the gate under the same lock first, so nothing is ever posted to a
// context that is being torn down.
class push_gate : public std::enable_shared_from_this<push_gate> {
public:
    // Queues work to run on executor's context in the order handed over;
    // false when the gate is closed.
    template <typename Executor>
    bool pass(const Executor& executor, std::function<void()> work)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_) {
            return false;
        }
        waiting_.push_back(std::move(work));
        if (!drain_posted_) {
            drain_posted_ = true;
            boost::asio::post(executor, [self = shared_from_this()] { self->drain(); });
        }
        return true;
    }

    void close()
    {
        // Destroyed after the lock is released: dropped work may hold the
        // last reference to a session.
        std::vector<std::function<void()>> dropped;
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
        dropped.swap(waiting_);
    }

private:
    void drain()
    {
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            batch.swap(waiting_);
            drain_posted_ = false;
        }
        for (auto& work : batch) {
            work();
        }
    }

    std::mutex mutex_;
    bool open_ = true;
    bool drain_posted_ = false;
    std::vector<std::function<void()>> waiting_;
};

// The gate of one execution context, closed when that context shuts down
// (before its own scheduler, since this service is added later).
class push_gate_service : public boost::asio::execution_context::service {
public:
    using key_type = push_gate_service;
    inline static boost::asio::execution_context::id id;

    explicit push_gate_service(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context)
        , gate_(std::make_shared<push_gate>())
    {
    }

    std::shared_ptr<push_gate> gate() const { return gate_; }

private:
    void shutdown() override { gate_->close(); }

    std::shared_ptr<push_gate> gate_;
};

} // namespace orvi::connection::wss::server
