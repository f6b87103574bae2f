#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/execution_context.hpp>

namespace orvi::connection::wss::server {

// Lets threads outside an I/O context post onto it until the context begins
// to go away. Whoever posts holds the lock while posting; the context's
// destruction closes the gate under the same lock first, so a post never
// meets a context that is being torn down.
class push_gate {
public:
    // Runs post() under the lock when the gate is open; false when closed.
    template <typename Post>
    bool pass(Post&& post)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_) {
            return false;
        }
        post();
        return true;
    }

    void close()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }

private:
    std::mutex mutex_;
    bool open_ = true;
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
