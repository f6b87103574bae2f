#include "shared/connection/http/rest/endpoint/held_answer.hpp"

#include <utility>

namespace orvi::connection::http::rest::endpoint {

held_answer::held_answer(std::chrono::milliseconds limit)
    : limit_(limit)
{
}

std::function<void()> held_answer::releaser()
{
    return [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->release();
        }
    };
}

void held_answer::keep(boost::signals2::connection connection)
{
    connection_ = connection;
}

void held_answer::release()
{
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (released_) {
            return;
        }
        released_ = true;
        action = std::move(action_);
    }
    if (action) {
        action();
    }
}

void held_answer::on_release(std::function<void()> action)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!released_) {
            action_ = std::move(action);
            return;
        }
    }
    action();
}

} // namespace orvi::connection::http::rest::endpoint
