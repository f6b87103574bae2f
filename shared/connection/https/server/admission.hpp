#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "shared/platform/memory.hpp"

namespace orvi::connection::https::server {

// What a listener lets in at once: at most connection_limit connections, of
// which at most handshake_limit are in their TLS handshake (its most costly
// part, and the one a client holds without proving anything). A connection
// holds a ticket from before its accept (an acceptor waiting for the next
// connection holds one) to its end, through a hand-over to a WebSocket
// session; its handshake part goes back when the handshake ends. When the
// accepted connections fall to idle_connections after there were at least
// burst_connections, the heap's free pages are given back to the system, and
// again when none are left. Each accepted connection also counts for the
// worker given it (an index below workers), until it ends.
class admission : public std::enable_shared_from_this<admission> {
public:
    static constexpr std::size_t connection_limit = 256;
    static constexpr std::size_t handshake_limit = 32;
    static constexpr std::size_t burst_connections = 32;
    static constexpr std::size_t idle_connections = 8;

    explicit admission(std::size_t workers)
        : workers_(workers == 0 ? 1 : workers)
        , live_(std::make_unique<worker_count[]>(workers_))
    {
    }

    class ticket {
    public:
        ticket() = default;
        ticket(ticket&& other) noexcept
            : owner_(std::move(other.owner_))
            , handshaking_(std::exchange(other.handshaking_, false))
            , accepted_(std::exchange(other.accepted_, false))
            , worker_(other.worker_)
        {
        }
        ticket& operator=(ticket&& other) noexcept
        {
            if (this != &other) {
                release();
                owner_ = std::move(other.owner_);
                handshaking_ = std::exchange(other.handshaking_, false);
                accepted_ = std::exchange(other.accepted_, false);
                worker_ = other.worker_;
            }
            return *this;
        }
        ~ticket() { release(); }

        explicit operator bool() const { return owner_ != nullptr; }

        // A connection was accepted with it, for the worker given (counted
        // as the last one when out of range).
        void accepted(std::size_t worker)
        {
            if (owner_ && !accepted_) {
                accepted_ = true;
                worker_ = worker < owner_->workers_ ? worker : owner_->workers_ - 1;
                owner_->enter(worker_);
            }
        }

        // The handshake ended, well or not.
        void handshake_done()
        {
            if (handshaking_) {
                handshaking_ = false;
                owner_->handshakes_.fetch_sub(1, std::memory_order_relaxed);
            }
        }

    private:
        friend class admission;
        explicit ticket(std::shared_ptr<admission> owner)
            : owner_(std::move(owner))
            , handshaking_(true)
        {
        }

        void release()
        {
            if (owner_) {
                handshake_done();
                owner_->connections_.fetch_sub(1, std::memory_order_relaxed);
                if (accepted_) {
                    owner_->leave(worker_);
                }
                owner_.reset();
            }
        }

        std::shared_ptr<admission> owner_;
        bool handshaking_ = false;
        bool accepted_ = false;
        std::size_t worker_ = 0;
    };

    // A ticket for one more connection, if there is room for it.
    std::optional<ticket> try_admit()
    {
        const auto before = connections_.fetch_add(1, std::memory_order_relaxed);
        if (before >= connection_limit) {
            connections_.fetch_sub(1, std::memory_order_relaxed);
            return std::nullopt;
        }
        if (handshakes_.fetch_add(1, std::memory_order_relaxed) >= handshake_limit) {
            handshakes_.fetch_sub(1, std::memory_order_relaxed);
            connections_.fetch_sub(1, std::memory_order_relaxed);
            return std::nullopt;
        }
        return ticket(shared_from_this());
    }

    std::size_t connections() const { return connections_.load(std::memory_order_relaxed); }
    std::size_t handshakes() const { return handshakes_.load(std::memory_order_relaxed); }
    // Accepted connections of the worker that have not ended yet.
    std::size_t live(std::size_t worker) const
    {
        return worker < workers_ ? live_[worker].count.load(std::memory_order_relaxed) : 0;
    }

private:
    // A cache line of its own: each worker's count changes on its own thread.
    struct alignas(64) worker_count {
        std::atomic<std::size_t> count{0};
    };

    void enter(std::size_t worker)
    {
        live_[worker].count.fetch_add(1, std::memory_order_relaxed);
        if (accepted_.fetch_add(1, std::memory_order_relaxed) + 1 >= burst_connections) {
            burst_.store(true, std::memory_order_relaxed);
        }
    }

    // Once at idle and again when the last of those connections has gone:
    // what they held is freed after the first time.
    void leave(std::size_t worker)
    {
        live_[worker].count.fetch_sub(1, std::memory_order_relaxed);
        const auto after = accepted_.fetch_sub(1, std::memory_order_relaxed) - 1;
        if (after <= idle_connections && burst_.exchange(false, std::memory_order_relaxed)) {
            platform::give_back_memory();
            if (after != 0) {
                settling_.store(true, std::memory_order_relaxed);
            }
        } else if (after == 0 && settling_.exchange(false, std::memory_order_relaxed)) {
            platform::give_back_memory();
        }
    }

    const std::size_t workers_;
    const std::unique_ptr<worker_count[]> live_;
    std::atomic<std::size_t> connections_{0}; // tickets, those of waiting acceptors included
    std::atomic<std::size_t> handshakes_{0};
    std::atomic<std::size_t> accepted_{0}; // tickets of accepted connections
    std::atomic<bool> burst_{false}; // burst_connections reached since memory was last given back
    std::atomic<bool> settling_{false}; // given back at idle, not yet with none left
};

} // namespace orvi::connection::https::server
