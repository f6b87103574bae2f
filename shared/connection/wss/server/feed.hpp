#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/execution_context.hpp>
#include <boost/signals2/connection.hpp>

#include "shared/connection/wss/server/audience.hpp"
#include "shared/connection/wss/server/push_gate.hpp"

namespace orvi::connection::wss::server {

// The one subscription of an execution context to a signal of messages for
// its Sessions: a message emitted on any thread crosses to the context once
// (through its push gate) and is then queued on each session that joined.
// Ends with the context; sessions leave by going away.
template <typename Session>
class feed : public boost::asio::execution_context::service {
public:
    using key_type = feed;
    inline static boost::asio::execution_context::id id;

    explicit feed(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context)
        , audience_(std::make_shared<audience<Session>>(boost::asio::use_service<push_gate_service>(context).gate()))
    {
    }

    ~feed() override { connection_.disconnect(); }

    // On the context's thread, with an executor of the context. The first
    // session subscribes the context: subscribe(slot) connects slot, a
    // callable taking the message as std::string, and returns the connection.
    template <typename Executor, typename Subscribe>
    void join(const std::shared_ptr<Session>& session, const Executor& executor, Subscribe&& subscribe)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!subscribed_) {
                // The slot holds only what outlives the context: after
                // the context's shutdown its gate takes nothing more.
                connection_ = subscribe([members = audience_, executor](std::string text) {
                    members->hand_over(executor, std::move(text));
                });
                subscribed_ = true;
            }
        }
        audience_->join(session);
    }

private:
    void shutdown() override { connection_.disconnect(); }

    std::mutex mutex_;
    bool subscribed_ = false;
    boost::signals2::connection connection_;
    std::shared_ptr<audience<Session>> audience_;
};

} // namespace orvi::connection::wss::server
