#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orvi::connection::wss::server {

// The WebSocket sessions of one execution context that take the same feed.
// A message is handed to the context once and given to each of its sessions
// there, so a change costs the publishing thread one hand-over per context,
// not one per client, and every session shares the message's bytes.
template <typename Session>
class audience {
public:
    // On the context's thread. A session leaves by going away.
    void join(const std::shared_ptr<Session>& session)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Entries of sessions that are gone are dropped before the list
        // grows, so it never holds more than twice the live sessions.
        if (members_.size() == members_.capacity()) {
            drop_gone();
        }
        members_.push_back(session);
    }

    // On the context's thread: queues text on every live session in the
    // order they joined.
    void deliver(const std::shared_ptr<const std::string>& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bool gone = false;
        for (const auto& member : members_) {
            if (auto session = member.lock()) {
                session->enqueue(text);
            } else {
                gone = true;
            }
        }
        if (gone) {
            drop_gone();
        }
    }

private:
    void drop_gone()
    {
        members_.erase(std::remove_if(members_.begin(), members_.end(),
                                      [](const std::weak_ptr<Session>& member) { return member.expired(); }),
                       members_.end());
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<Session>> members_;
};

} // namespace orvi::connection::wss::server
