#include "vpn_client/controller/request_queue.hpp"

#include <algorithm>
#include <utility>

namespace velmo::controller {

namespace {

bool is_connect(const request& r)
{
    return std::holds_alternative<connect_request>(r);
}

} // namespace

bool request_queue::push(connect_request next)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!requests_.empty() && is_connect(requests_.back())) {
        requests_.back() = std::move(next);
    } else {
        requests_.emplace_back(std::move(next));
    }
    return handler_needed();
}

bool request_queue::push(disconnect_request next)
{
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.erase(std::remove_if(requests_.begin(), requests_.end(), is_connect), requests_.end());
    if (requests_.size() >= waiting_disconnects) {
        return false;
    }
    requests_.emplace_back(next);
    return handler_needed();
}

bool request_queue::handler_needed()
{
    // A handler posted for a request that was dropped runs the next one.
    if (handlers_posted_ < requests_.size()) {
        ++handlers_posted_;
        return true;
    }
    return false;
}

std::optional<request> request_queue::take()
{
    std::lock_guard<std::mutex> lock(mutex_);
    --handlers_posted_;
    if (requests_.empty()) {
        return std::nullopt;
    }
    auto next = std::move(requests_.front());
    requests_.pop_front();
    return next;
}

} // namespace velmo::controller
