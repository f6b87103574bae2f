#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "shared/connection/https/server/room_choice.hpp"
#include "shared/connection/https/server/waiting_line.hpp"
#include "shared/platform/memory.hpp"

namespace orvi::connection::https::server {

// What a listener lets in at once: connection_limit connections, each
// holding a ticket, its place, from its admission to its end (through a
// hand-over to a WebSocket session). At the bound a fresh connection still
// gets a place: one given back, or one given up by a connection closed for
// it (room_choice says which: never one on which the server itself works;
// with only such connections the fresh one waits). Of the connections the
// acceptors hold, the one accepted first gets the place first; a place
// given back wakes it. While fresh connections wait (pressed), every answer
// is its connection's last. The connection's own thread closes it, unless
// it has moved on meanwhile (a request read before the close came): then it
// stays, one over the bound, and the next fresh connection closes two. At
// most closing_limit closed for room may still be going. When the accepted
// connections fall to idle_connections after there were at least
// burst_connections, the heap's free pages are given back to the system, and
// again when none are left. Each accepted connection also counts for the
// worker given it (an index below workers), until it ends.
class admission : public std::enable_shared_from_this<admission> {
public:
    using stage = server::stage;
    using clock = std::chrono::steady_clock;

    static constexpr std::size_t connection_limit = 256;
    // Connections closed for room and not gone yet, each one a connection
    // taken past the bound: at most this many.
    static constexpr std::size_t closing_limit = 32;
    static constexpr auto unread_grace = room_graces::unread_grace;
    static constexpr std::size_t burst_connections = 32;
    static constexpr std::size_t idle_connections = 8;

private:
    // A connection's entry in the list of places, oldest first.
    struct place {
        place* previous = nullptr;
        place* next = nullptr;
        stage where = stage::busy;
        clock::time_point held; // when it took its place
        // When its client last took bytes of the answer being written (its
        // start before any), written by the connection's thread without the
        // lock.
        std::atomic<clock::rep> taken{0};
        stage picked = stage::busy; // where it was when closed for room
        bool closing = false; // closed for room, not gone yet
        bool closed = false; // and its thread has closed it
        std::function<void()> close;
    };

public:
    // workers: the acceptors, each accepting for a worker of its own.
    explicit admission(std::size_t workers)
        : workers_(workers == 0 ? 1 : workers)
        , live_(std::make_unique<worker_count[]>(workers_))
        , line_(workers_)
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
            , queued_(other.queued_)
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
                queued_ = other.queued_;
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

        // The connection moved to another stage. One that was to be closed
        // for room stays: it moved on before the close came.
        void enter(stage where)
        {
            if (owner_) {
                owner_->move(*place_, where);
                queued_.reset();
            }
        }

        // A write of the answer went through: its client took bytes of what
        // was written before. queued: the socket's send queue now, if the
        // system tells. On the connection's thread.
        void wrote(std::optional<std::size_t> queued)
        {
            if (owner_) {
                took();
                queued_ = queued;
            }
        }

        // The socket's send queue now, if the system tells: shorter than at
        // the last look, its client took bytes of the answer. On the
        // connection's thread.
        void looked(std::optional<std::size_t> queued)
        {
            if (owner_) {
                if (queued && queued_ && *queued < *queued_) {
                    took();
                }
                queued_ = queued;
            }
        }

        // Fresh connections wait for a place: every answer is its
        // connection's last.
        bool pressed() const { return owner_ && owner_->pressed(); }

        // Asked on the connection's thread when the close comes: the stage it
        // was closed in, unless it has moved on since.
        std::optional<stage> picked() const
        {
            if (!owner_) {
                return std::nullopt;
            }
            std::lock_guard<std::mutex> lock(owner_->mutex_);
            if (!place_->closing || place_->closed) {
                return std::nullopt;
            }
            return place_->picked;
        }

        // The connection's thread closes it for room: it enters no stage
        // from now on.
        void closed()
        {
            if (owner_) {
                std::lock_guard<std::mutex> lock(owner_->mutex_);
                place_->closed = true;
            }
        }

    private:
        friend class admission;

        ticket(std::shared_ptr<admission> owner, std::unique_ptr<place> entry)
            : owner_(std::move(owner))
            , place_(std::move(entry))
        {
        }

        void took() { place_->taken.store(clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

        void release()
        {
            if (owner_) {
                owner_->forget(*place_);
                if (accepted_) {
                    owner_->leave(worker_);
                }
                owner_.reset();
                place_.reset();
            }
        }

        std::shared_ptr<admission> owner_;
        std::unique_ptr<place> place_; // its own allocation: the list points at it
        bool accepted_ = false;
        std::size_t worker_ = 0;
        std::optional<std::size_t> queued_; // the send queue at the last look
    };

    // How an acceptor that waits for a place is told that one may be there
    // (the acceptor's index): called on any thread, so it must hand the
    // work to the acceptor's own thread; empty from the end of the
    // listener's life.
    void on_room(std::function<void(std::size_t)> wake)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wake_ = std::move(wake);
    }

    // A ticket for the connection that the acceptor given accepted at the
    // time given, once there is a place for it: a free one, or one given up
    // by a connection closed for it, as room_choice says (backlog: the
    // connections waiting to be accepted, if known). While the connections
    // that stay exceed the bound (some moved on that were to be closed), one
    // more is closed each time. The places go to the connections the
    // acceptors hold in the order they were accepted: a place for one that
    // another acceptor has held longer is given to that one, whose acceptor
    // is woken to take it. closed: the stage of a connection closed for room,
    // busy if none. Nothing while there is no place for it; then wait is how
    // soon one may be given up, if known.
    std::optional<ticket> admit(std::size_t acceptor, clock::time_point accepted, std::optional<std::size_t> backlog,
                                stage& closed, clock::duration& wait)
    {
        wait = {};
        closed = stage::busy;
        std::vector<std::function<void()>> closes;
        std::vector<std::size_t> given; // acceptors given a place for their connection
        std::unique_ptr<place> entry;
        std::function<void(std::size_t)> wake;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            acceptor = std::min(acceptor, workers_ - 1);
            entry = line_.take(acceptor);
            if (!entry) {
                line_.join(acceptor, accepted);
                const auto now = clock::now();
                while (!entry && make_room(now, backlog, closed, wait, closes)) {
                    const auto first = line_.first().value_or(acceptor); // this one's at least
                    if (first == acceptor) {
                        line_.leave(acceptor);
                        entry = take_place(now);
                    } else {
                        line_.give(first, take_place(now));
                        given.push_back(first);
                    }
                }
            }
            if (!given.empty()) {
                wake = wake_;
            }
        }
        for (const auto& close : closes) {
            close();
        }
        if (wake) {
            for (const auto other : given) {
                wake(other);
            }
        }
        if (!entry) {
            return std::nullopt;
        }
        return ticket(shared_from_this(), std::move(entry));
    }

    // Fresh connections wait for a place: an acceptor holds one, or one had
    // to since the last that found a place free below the bound with none
    // behind it.
    bool pressed() const
    {
        return line_.waiting() != 0 || pressed_.load(std::memory_order_relaxed);
    }

    std::size_t connections() const { return connections_.load(std::memory_order_relaxed); }
    // Accepted connections of the worker that have not ended yet.
    std::size_t live(std::size_t worker) const
    {
        return worker < workers_ ? live_[worker].count.load(std::memory_order_relaxed) : 0;
    }

private:
    // A new place, the newest of the list, held from now. Under the lock.
    std::unique_ptr<place> take_place(clock::time_point now)
    {
        connections_.fetch_add(1, std::memory_order_relaxed);
        auto entry = std::make_unique<place>();
        entry->held = now;
        entry->previous = last_;
        (last_ ? last_->next : first_) = entry.get();
        last_ = entry.get();
        return entry;
    }

    // The connection to close for room, as room_choice says; soonest: when
    // one may be, if none may now.
    place* pick(clock::time_point now, std::optional<std::size_t> backlog, std::optional<clock::time_point>& soonest)
    {
        room_choice<place*> choice(now, backlog, connection_limit);
        for (auto* entry = first_; entry; entry = entry->next) {
            if (entry->close && !entry->closing) {
                choice.consider(entry, entry->where, entry->held,
                                clock::time_point(clock::duration(entry->taken.load(std::memory_order_relaxed))));
            }
        }
        soonest = choice.next();
        return choice.chosen().value_or(nullptr);
    }

    void move(place& entry, stage where)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (entry.closed || !entry.close) {
            return;
        }
        if (entry.closing) {
            entry.closing = false;
            --closing_;
        }
        entry.where = where;
        entry.taken.store(clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }

    // The place is given back; the acceptor whose connection has waited
    // longest for one is woken.
    void forget(place& entry)
    {
        std::optional<std::size_t> first;
        std::function<void(std::size_t)> wake;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (entry.closing) {
                --closing_;
            }
            (entry.previous ? entry.previous->next : first_) = entry.next;
            (entry.next ? entry.next->previous : last_) = entry.previous;
            connections_.fetch_sub(1, std::memory_order_relaxed);
            first = line_.first();
            if (first) {
                wake = wake_;
            }
        }
        if (first && wake) {
            wake(*first);
        }
    }

    // Room for one more connection: a place free, or given up by
    // connections closed for room (their closes added to those given; closed:
    // the stage of the first). Without: wait, how soon there may be, if
    // known. Under the lock.
    bool make_room(clock::time_point now, std::optional<std::size_t> backlog, stage& closed, clock::duration& wait,
                   std::vector<std::function<void()>>& closes)
    {
        const auto connections = connections_.load(std::memory_order_relaxed);
        if (connections >= connection_limit + closing_limit) {
            return false;
        }
        const auto staying = connections - closing_;
        if (staying < connection_limit) {
            // Below the bound (those still closing for room counted), with
            // none behind it where the backlog is empty: no one waits.
            if (connections < connection_limit && line_.waiting() == 1 && (!backlog || *backlog == 0)) {
                pressed_.store(false, std::memory_order_relaxed);
            }
            return true;
        }
        pressed_.store(true, std::memory_order_relaxed);
        const std::size_t wanted = staying == connection_limit ? 1 : 2;
        std::size_t count = 0;
        std::optional<clock::time_point> soonest;
        while (count < wanted && closing_ < closing_limit) {
            auto* victim = pick(now, backlog, soonest);
            if (!victim) {
                break;
            }
            if (closed == stage::busy) {
                closed = victim->where;
            }
            victim->picked = victim->where;
            victim->where = stage::busy;
            victim->closing = true;
            ++closing_;
            closes.push_back(victim->close);
            ++count;
        }
        if (count == 0 && soonest) {
            wait = *soonest - now;
        }
        return count != 0;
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
    std::atomic<bool> pressed_{false}; // the last connection admitted had no place free, or others waited
    mutable std::mutex mutex_; // over the list, every place (but when it was taken), the line and closing_
    place* first_ = nullptr; // the list of places, oldest first
    place* last_ = nullptr;
    waiting_line<place> line_; // of the connections the acceptors hold without a place
    std::size_t closing_ = 0;
    std::function<void(std::size_t)> wake_;
};

} // namespace orvi::connection::https::server
