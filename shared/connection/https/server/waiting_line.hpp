#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orvi::connection::https::server {

// The fresh connections that acceptors hold while there is no place for
// them (one each at most), in the order they were accepted, and the places
// given to them that their acceptors have not taken yet. Its owner locks it;
// only how many wait may be read without the lock.
template <typename Place>
class waiting_line {
public:
    using clock = std::chrono::steady_clock;

    explicit waiting_line(std::size_t acceptors)
        : since_(acceptors)
        , given_(acceptors)
    {
    }

    // The acceptor (an index below the acceptors given) holds a connection
    // accepted at the time given.
    void join(std::size_t acceptor, clock::time_point accepted)
    {
        if (!since_[acceptor]) {
            waiting_.fetch_add(1, std::memory_order_relaxed);
        }
        since_[acceptor] = accepted;
    }

    // The acceptor whose connection has waited longest, if any waits.
    std::optional<std::size_t> first() const
    {
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i < since_.size(); ++i) {
            if (since_[i] && (!found || *since_[i] < *since_[*found])) {
                found = i;
            }
        }
        return found;
    }

    // The acceptor's connection has its place: it waits no longer.
    void leave(std::size_t acceptor)
    {
        if (since_[acceptor]) {
            since_[acceptor].reset();
            waiting_.fetch_sub(1, std::memory_order_relaxed);
        }
    }

    // A place for the acceptor's connection, until its acceptor takes it.
    void give(std::size_t acceptor, std::unique_ptr<Place> place)
    {
        leave(acceptor);
        given_[acceptor] = std::move(place);
    }

    // The place given to the acceptor's connection, if any.
    std::unique_ptr<Place> take(std::size_t acceptor) { return std::move(given_[acceptor]); }

    std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

private:
    std::vector<std::optional<clock::time_point>> since_; // by acceptor: when its connection was accepted
    std::vector<std::unique_ptr<Place>> given_; // by acceptor
    std::atomic<std::size_t> waiting_{0};
};

} // namespace orvi::connection::https::server
