#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/signals2/connection.hpp>

namespace orvi::connection::http::rest::endpoint {

// An answer that its endpoint has made but holds until an event comes or a
// time limit passes. The endpoint returns at once; the server session sends
// the answer when the first of the two happens and serves its thread's other
// connections meanwhile.
class held_answer : public std::enable_shared_from_this<held_answer> {
public:
    explicit held_answer(std::chrono::milliseconds limit);
    held_answer(const held_answer&) = delete;
    held_answer& operator=(const held_answer&) = delete;

    std::chrono::milliseconds limit() const { return limit_; }

    // A slot for the event's signal, on any thread: it holds the answer weakly.
    std::function<void()> releaser();
    // Keeps the subscription that feeds the releaser while the answer is held.
    void keep(boost::signals2::connection connection);

    // The event came: on any thread, any number of times.
    void release();
    // Runs action once, at the first release (at once when that came already).
    void on_release(std::function<void()> action);

private:
    std::chrono::milliseconds limit_;
    boost::signals2::scoped_connection connection_;
    std::mutex mutex_;
    bool released_ = false;
    std::function<void()> action_;
};

} // namespace orvi::connection::http::rest::endpoint
