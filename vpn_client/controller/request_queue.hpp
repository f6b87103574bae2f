#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace velmo::controller {

// What a connect asks for, as the caller gave it.
struct connect_request {
    std::string token;
    std::string sector;
    std::string api_version;
    std::string controller_id;
    std::string agent_id;
    std::string company_id;
};

struct disconnect_request {};

using request = std::variant<connect_request, disconnect_request>;

// The connect and disconnect requests that wait for the controller thread,
// in order, and the handlers posted to run them: one handler waits for each
// waiting request. At most one connect waits (a newer one takes its place),
// a disconnect drops a connect that waits, and at most waiting_disconnects
// disconnects wait. Safe to use from any thread.
class request_queue {
public:
    static constexpr std::size_t waiting_disconnects = 2;

    // True when the caller must post one more handler that calls take().
    bool push(connect_request next);
    bool push(disconnect_request next);

    // Called once by each posted handler: the oldest waiting request, or
    // nothing when the one it was posted for was dropped.
    std::optional<request> take();

private:
    // Called with mutex_ held.
    bool handler_needed();

    std::mutex mutex_;
    std::deque<request> requests_;
    std::size_t handlers_posted_ = 0;
};

} // namespace velmo::controller
