#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "shared/platform/memory.hpp"

namespace orvi::connection::https::server {

// What a listener lets in at once: connection_limit connections, each
// holding a ticket from its accept to its end (through a hand-over to a
// WebSocket session). At the bound a fresh connection is still taken: it
// closes the connection that has been idle longest (kept alive between
// requests), or else the one that has sent nothing for longest, or else the
// one that has waited longest in an unfinished TLS handshake or while
// sending its request; in each case only one that has waited in its stage
// for at least its grace. A fresh client's waits end well within it, so
// that a program that holds many connections closes its own, however fast
// it opens them again. The connection's own thread closes it, unless it has
// become busy meanwhile: then it stays, one over the bound until it ends. A
// connection being answered or held open as a WebSocket is never closed for
// room; with only such connections the fresh one waits. When the accepted
// connections fall to idle_connections after there were at least
// burst_connections, the heap's free pages are given back to the system, and
// again when none are left. Each accepted connection also counts for the
// worker given it (an index below workers), until it ends.
class admission : public std::enable_shared_from_this<admission> {
public:
    static constexpr std::size_t connection_limit = 256;
    // Connections closed for room and not gone yet, each one a connection
    // taken past the bound: at most this many.
    static constexpr std::size_t closing_limit = 32;
    // Idle between requests.
    static constexpr std::chrono::milliseconds idle_grace{100};
    // Sending nothing: a client speaks first, at once.
    static constexpr std::chrono::milliseconds silent_grace{50};
    // In the handshake or sending a request, which a loaded machine (or a
    // sanitizer's build) may take a while to get through for a real client.
    static constexpr std::chrono::milliseconds exchange_grace{1000};
    static constexpr std::size_t burst_connections = 32;
    static constexpr std::size_t idle_connections = 8;

    // Where a connection is; busy ones are never closed for room.
    enum class stage { idle, silent, handshake, request, busy };

private:
    // A connection's entry: in the list of its stage, oldest first, while it
    // may be closed for room.
    struct place {
        place* previous = nullptr;
        place* next = nullptr;
        stage where = stage::busy;
        std::chrono::steady_clock::time_point entered; // its stage
        bool closing = false; // closed for room, not gone yet
        std::function<void()> close;
    };

public:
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
            , place_(std::move(other.place_))
            , accepted_(std::exchange(other.accepted_, false))
            , worker_(other.worker_)
        {
        }
        ticket& operator=(ticket&& other) noexcept
        {
            if (this != &other) {
                release();
                owner_ = std::move(other.owner_);
                place_ = std::move(other.place_);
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

        // How the listener closes this connection to make room: called on
        // the thread of the connection that needs the room, so it must hand
        // the close to the connection's own thread. Without it the
        // connection counts as busy.
        void on_close_for_room(std::function<void()> close)
        {
            if (owner_) {
                std::lock_guard<std::mutex> lock(owner_->mutex_);
                place_->close = std::move(close);
            }
        }

        // The connection moved to another stage (its wait on the client
        // starts now).
        void enter(stage where)
        {
            if (owner_) {
                owner_->move(*place_, where);
            }
        }

        // Whether the connection is to be closed for room: asked on its own
        // thread when the close comes.
        bool closing() const
        {
            if (!owner_) {
                return false;
            }
            std::lock_guard<std::mutex> lock(owner_->mutex_);
            return place_->closing;
        }

    private:
        friend class admission;
        explicit ticket(std::shared_ptr<admission> owner)
            : owner_(std::move(owner))
            , place_(std::make_unique<place>())
        {
        }

        void release()
        {
            if (owner_) {
                owner_->forget(*place_);
                owner_->connections_.fetch_sub(1, std::memory_order_relaxed);
                if (accepted_) {
                    owner_->leave(worker_);
                }
                owner_.reset();
                place_.reset();
            }
        }

        std::shared_ptr<admission> owner_;
        std::unique_ptr<place> place_; // its own allocation: lists point at it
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
        return ticket(shared_from_this());
    }

    // A ticket past the bound, for which a connection is closed as above;
    // its stage is given. Nothing when no connection may be closed or too
    // many are closing; then wait is how soon one may be, if known.
    std::optional<ticket> admit_by_closing(stage& closed, std::chrono::steady_clock::duration& wait)
    {
        wait = {};
        std::function<void()> close;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closing_ >= closing_limit ||
                connections_.load(std::memory_order_relaxed) >= connection_limit + closing_limit) {
                return std::nullopt;
            }
            // The head of each list has waited longest in it.
            const auto now = std::chrono::steady_clock::now();
            std::optional<std::chrono::steady_clock::time_point> soonest;
            const auto eligible = [&](place* entry) {
                if (!entry) {
                    return false;
                }
                const auto from = entry->entered + (entry->where == stage::idle     ? idle_grace
                                                    : entry->where == stage::silent ? silent_grace
                                                                                    : exchange_grace);
                if (from <= now) {
                    return true;
                }
                soonest = soonest ? std::min(*soonest, from) : from;
                return false;
            };
            place* victim = nullptr;
            if (eligible(head(stage::idle))) {
                victim = head(stage::idle);
            } else if (eligible(head(stage::silent))) {
                victim = head(stage::silent);
            } else {
                auto* shaking = head(stage::handshake);
                auto* sending = head(stage::request);
                const bool shaking_eligible = eligible(shaking);
                const bool sending_eligible = eligible(sending);
                if (shaking_eligible && (!sending_eligible || shaking->entered <= sending->entered)) {
                    victim = shaking;
                } else if (sending_eligible) {
                    victim = sending;
                }
            }
            if (!victim) {
                if (soonest) {
                    wait = *soonest - now;
                }
                return std::nullopt;
            }
            closed = victim->where;
            unlink(*victim);
            victim->closing = true;
            ++closing_;
            close = victim->close;
            connections_.fetch_add(1, std::memory_order_relaxed);
        }
        close();
        return ticket(shared_from_this());
    }

    std::size_t connections() const { return connections_.load(std::memory_order_relaxed); }
    // Accepted connections of the worker that have not ended yet.
    std::size_t live(std::size_t worker) const
    {
        return worker < workers_ ? live_[worker].count.load(std::memory_order_relaxed) : 0;
    }

private:
    struct list {
        place* head = nullptr;
        place* tail = nullptr;
        std::size_t size = 0;
    };

    place* head(stage where) { return lists_[static_cast<std::size_t>(where)].head; }

    void move(place& entry, stage where)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (entry.closing) {
            if (where == stage::busy) {
                // Busy before the close came: it stays.
                entry.closing = false;
                --closing_;
            }
            return;
        }
        if (!entry.close) {
            return;
        }
        unlink(entry);
        entry.where = where;
        entry.entered = std::chrono::steady_clock::now();
        if (where == stage::busy) {
            return;
        }
        auto& to = lists_[static_cast<std::size_t>(where)];
        entry.previous = to.tail;
        entry.next = nullptr;
        (to.tail ? to.tail->next : to.head) = &entry;
        to.tail = &entry;
        ++to.size;
    }

    void forget(place& entry)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (entry.closing) {
            --closing_;
        } else {
            unlink(entry);
        }
    }

    // Out of its list, if in one; busy afterwards.
    void unlink(place& entry)
    {
        if (entry.where == stage::busy) {
            return;
        }
        auto& from = lists_[static_cast<std::size_t>(entry.where)];
        (entry.previous ? entry.previous->next : from.head) = entry.next;
        (entry.next ? entry.next->previous : from.tail) = entry.previous;
        --from.size;
        entry.previous = entry.next = nullptr;
        entry.where = stage::busy;
    }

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
    std::atomic<std::size_t> connections_{0}; // tickets
    std::atomic<std::size_t> accepted_{0}; // tickets of accepted connections
    std::atomic<bool> burst_{false}; // burst_connections reached since memory was last given back
    std::atomic<bool> settling_{false}; // given back at idle, not yet with none left
    mutable std::mutex mutex_; // over the lists, every place and closing_
    std::array<list, 4> lists_; // by stage, busy excepted
    std::size_t closing_ = 0;
};

} // namespace orvi::connection::https::server
