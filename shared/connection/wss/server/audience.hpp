#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shared/connection/wss/server/push_gate.hpp"

namespace orvi::connection::wss::server {

// The WebSocket sessions of one execution context that take the same feed.
// A message is handed to the context once and given to each of its sessions
// there, so a change costs the publishing thread one hand-over per context,
// not one per client, and every session shares the message's bytes. A
// session gets only the messages handed over after it joined: the state of
// earlier ones is in the document it starts with.
template <typename Session>
class audience : public std::enable_shared_from_this<audience<Session>> {
public:
    explicit audience(std::shared_ptr<push_gate> gate)
        : gate_(std::move(gate))
    {
    }

    // Any thread: the message goes to the context through its gate.
    template <typename Executor>
    void hand_over(const Executor& executor, std::string text)
    {
        auto shared = std::make_shared<const std::string>(std::move(text));
        std::lock_guard<std::mutex> lock(order_mutex_);
        const auto number = ++handed_;
        gate_->pass(executor, [self = this->shared_from_this(), shared = std::move(shared), number] {
            self->deliver(shared, number);
        });
    }

    // On the context's thread. A session leaves by going away.
    void join(const std::shared_ptr<Session>& session)
    {
        std::uint64_t after = 0;
        {
            std::lock_guard<std::mutex> lock(order_mutex_);
            after = handed_;
        }
        // Entries of sessions that are gone are dropped before the list
        // grows, so it never holds more than twice the live sessions.
        if (members_.size() == members_.capacity()) {
            drop_gone();
        }
        members_.push_back({session, after});
    }

private:
    struct member {
        std::weak_ptr<Session> session;
        std::uint64_t joined_after; // number of the last message handed over before
    };

    // On the context's thread: queues text on every live session that joined
    // before it was handed over, in the order they joined.
    void deliver(const std::shared_ptr<const std::string>& text, std::uint64_t number)
    {
        bool gone = false;
        for (const auto& m : members_) {
            if (auto session = m.session.lock()) {
                if (number > m.joined_after) {
                    session->enqueue(text);
                }
            } else {
                gone = true;
            }
        }
        if (gone) {
            drop_gone();
        }
    }

    void drop_gone()
    {
        members_.erase(std::remove_if(members_.begin(), members_.end(),
                                      [](const member& m) { return m.session.expired(); }),
                       members_.end());
    }

    std::shared_ptr<push_gate> gate_;
    std::mutex order_mutex_; // numbers follow the order of hand-over
    std::uint64_t handed_ = 0;
    std::vector<member> members_; // touched on the context's thread only
};

} // namespace orvi::connection::wss::server
