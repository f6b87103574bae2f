/*
 * Records what a client request's handlers report, in state shared through a shared_ptr. The
 * handlers therefore stay usable after this object is gone, and a test can wait on another thread
 * for the first call. Both handlers count into calls, so a test can tell whether more than one
 * fired.
 */
#include "tests/support/request_outcome.hpp"

#include <condition_variable>
#include <mutex>

namespace orvi::test {

using answer_type = connection::common::client::response;

struct request_outcome::state {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    int calls = 0;
    std::optional<answer_type> answer;
    std::optional<boost::system::error_code> error;
};

request_outcome::request_outcome() : state_(std::make_shared<state>()) {}

connection::common::client::response_handler request_outcome::on_response() const
{
    // Capturing the shared_ptr keeps the state alive as long as the handler.
    return [state = state_](answer_type answer) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            ++state->calls;
            state->answer = std::move(answer);
        }
        // Notified after the lock is released, so woken waiters can take it at once.
        state->changed.notify_all();
    };
}

connection::common::client::error_handler request_outcome::on_error() const
{
    return [state = state_](boost::system::error_code error) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            ++state->calls;
            state->error = error;
        }
        state->changed.notify_all();
    };
}

bool request_outcome::wait(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    // Any call, response or error, ends the wait; the result is false on timeout.
    return state_->changed.wait_for(lock, timeout, [&] { return state_->calls > 0; });
}

int request_outcome::calls() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->calls;
}

std::optional<answer_type> request_outcome::response() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->answer;
}

std::optional<boost::system::error_code> request_outcome::error() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->error;
}

} // namespace orvi::test
