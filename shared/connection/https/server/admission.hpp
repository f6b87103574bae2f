#pragma once

#include <algorithm>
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
// closes a connection that waits on its client, once that has waited in its
// stage for at least its grace: the one idle longest (kept alive between
// requests), or else the one longest without a whole first record, or else
// the one that has waited longest in any other way: in an unfinished TLS
// handshake, sending its request, open as a WebSocket, or not reading its
// answer or its 101 Switching Protocols (counted from the last bytes it took:
// a write that went through or, where the system tells, its send queue
// found shorter than before). A fresh client's waits end
// well within the graces, so that a program that holds many connections
// closes its own, however fast it opens them again; the graces are short
// enough that the backlog of thousands such a program keeps moves within a
// second or two. The connection's own thread closes it, unless the client
// has acted meanwhile: then it stays, one over the bound, and the next fresh
// connection closes two. WebSockets have no share of the bound of their own:
// the one open longest is closed like any other wait (a page opens its
// WebSocket again), so that a fresh one is never refused. A
// connection on which the server itself works (a request read and not yet
// answered, an answer held or being taken by its client) is never closed for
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
    // Any other wait on the client (the handshake and first request counted
    // together, from the accept): a real client's step takes a round trip and
    // its own work, well within a second even on a loaded machine. With many
    // connections waiting in the backlog, shorter, so that the backlog moves
    // through the bound, 256 per grace, within about backlog_time; never
    // under shortest_grace, which is also the grace where the backlog is not
    // known.
    static constexpr std::chrono::milliseconds wait_grace{1000};
    static constexpr std::chrono::milliseconds shortest_grace{200};
    static constexpr std::chrono::milliseconds backlog_time{1000};
    // Without a whole first record, counted from the accept: as any other
    // wait, but down to this: a client that waited in a deep backlog has sent
    // its ClientHello by the time it is accepted (one accepted at once may
    // still be loading its certificates).
    static constexpr std::chrono::milliseconds silent_grace{100};
    // An answer its client has taken none of since: a client that reads
    // takes some within moments, and one that does not makes the server
    // write until the socket's buffers are full, again for each connection
    // it opens.
    static constexpr std::chrono::milliseconds unread_grace{200};
    static constexpr std::size_t burst_connections = 32;
    static constexpr std::size_t idle_connections = 8;

    // Where a connection is; busy ones are never closed for room.
    enum class stage { idle, silent, opening, request, websocket, answer, busy };

private:
    using clock = std::chrono::steady_clock;

    // A connection's entry: in the list of its stage, oldest first, while it
    // may be closed for room.
    struct place {
        place* previous = nullptr;
        place* next = nullptr;
        stage where = stage::busy;
        clock::time_point opened; // when it first entered a stage: its start
        clock::time_point entered; // its stage
        // The last bytes of an answer its client took (the stage's start
        // before any), written by the connection's thread without the lock.
        std::atomic<clock::rep> progress{0};
        // The send queue when last looked at, and how to look (if the
        // system tells).
        std::atomic<std::size_t> queued{0};
        std::function<std::optional<std::size_t>()> unsent;
        stage picked = stage::busy; // where it was when closed for room
        bool closing = false; // closed for room, not gone yet
        bool closed = false; // and its thread has closed it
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

        // How to read the connection's send queue, for an answer's progress:
        // set once, before the connection runs.
        void watch_send_queue(std::function<std::optional<std::size_t>()> unsent)
        {
            if (owner_) {
                std::lock_guard<std::mutex> lock(owner_->mutex_);
                place_->unsent = std::move(unsent);
            }
        }

        // The connection moved to another stage (its wait on the client
        // starts now). One that was to be closed for room stays: its client
        // acted before the close came.
        void enter(stage where)
        {
            if (owner_) {
                owner_->move(*place_, where);
                if (where == stage::answer) {
                    look_at_send_queue();
                }
            }
        }

        // The close came for room, and the client had acted: the connection
        // stays in its stage, its wait starting again.
        void spare(stage where)
        {
            if (owner_) {
                owner_->move(*place_, where, true);
            }
        }

        // The client took bytes of the answer being written: asked on the
        // connection's thread, without a lock.
        void progress()
        {
            if (owner_) {
                place_->progress.store(clock::now().time_since_epoch().count(), std::memory_order_relaxed);
                look_at_send_queue();
            }
        }

        // The listener is at its bound: a fresh connection takes the place of
        // one closed.
        bool at_bound() const { return owner_ && owner_->connections() >= connection_limit; }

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

        // What the send queue holds now, for the next look to compare.
        void look_at_send_queue()
        {
            if (place_->unsent) {
                place_->queued.store(place_->unsent().value_or(0), std::memory_order_relaxed);
            }
        }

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

    // A ticket past the bound, for which a connection is closed as above
    // (backlog: the connections waiting to be accepted, if known); its stage
    // is given (busy when those still closing leave room). While
    // the connections that stay exceed the bound (some stayed that were to
    // be closed), one more is closed each time. Nothing when no connection
    // may be closed or too many are closing; then wait is how soon one may
    // be, if known.
    std::optional<ticket> admit_by_closing(std::optional<std::size_t> backlog, stage& closed, clock::duration& wait)
    {
        wait = {};
        closed = stage::busy;
        std::array<std::function<void()>, 2> closes;
        std::size_t count = 0;
        bool admitted = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto staying = connections_.load(std::memory_order_relaxed) - closing_;
            const std::size_t wanted = staying < connection_limit ? 0 : staying == connection_limit ? 1 : 2;
            const auto now = clock::now();
            std::optional<clock::time_point> soonest;
            while (count < wanted && closing_ < closing_limit) {
                auto* victim = pick(now, backlog, soonest);
                if (!victim) {
                    break;
                }
                if (count == 0) {
                    closed = victim->where;
                }
                victim->picked = victim->where;
                unlink(*victim);
                victim->closing = true;
                ++closing_;
                closes[count++] = victim->close;
            }
            admitted = (count != 0 || wanted == 0) &&
                       connections_.load(std::memory_order_relaxed) < connection_limit + closing_limit;
            if (admitted) {
                connections_.fetch_add(1, std::memory_order_relaxed);
            } else if (count == 0 && soonest) {
                wait = *soonest - now;
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            closes[i]();
        }
        if (!admitted) {
            return std::nullopt;
        }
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

    // The grace that lets the backlog move through the bound within about
    // backlog_time, between the shortest given and wait_grace; the shortest
    // where the backlog is not known.
    static clock::duration moving_grace(std::optional<std::size_t> backlog, clock::duration shortest)
    {
        if (!backlog) {
            return shortest;
        }
        const auto moving = backlog_time * connection_limit / std::max<std::size_t>(*backlog, 1);
        return std::clamp<clock::duration>(moving, shortest, wait_grace);
    }

    static clock::duration grace(stage where, std::optional<std::size_t> backlog)
    {
        switch (where) {
        case stage::idle:
            return idle_grace;
        case stage::silent:
            return moving_grace(backlog, silent_grace);
        case stage::answer:
            return unread_grace;
        default:
            return moving_grace(backlog, shortest_grace);
        }
    }

    // The connection that has waited longest of those whose grace has
    // passed: idle ones first, then those without a whole first record, then
    // any other. The head of each list has waited longest in it, but in
    // the opening (waiting from the accept) and among answers (waiting from
    // their last progress). soonest: when the next one's grace passes, if
    // none has.
    place* pick(clock::time_point now, std::optional<std::size_t> backlog, std::optional<clock::time_point>& soonest)
    {
        place* victim = nullptr;
        clock::time_point victim_since;
        const auto consider = [&](place* entry, clock::time_point since) {
            const auto from = since + grace(entry->where, backlog);
            if (from > now) {
                soonest = soonest ? std::min(*soonest, from) : from;
            } else if (!victim || since < victim_since) {
                victim = entry;
                victim_since = since;
            }
        };
        if (auto* entry = head(stage::idle)) {
            consider(entry, entry->entered);
        }
        if (auto* entry = head(stage::silent); entry && !victim) {
            consider(entry, entry->opened);
        }
        if (victim) {
            return victim;
        }
        for (auto* entry = head(stage::opening); entry; entry = entry->next) {
            consider(entry, entry->opened);
        }
        for (const auto where : {stage::request, stage::websocket}) {
            if (auto* entry = head(where)) {
                consider(entry, entry->entered);
            }
        }
        for (auto* entry = head(stage::answer); entry; entry = entry->next) {
            took_from_queue(*entry, now);
            consider(entry, clock::time_point(clock::duration(entry->progress.load(std::memory_order_relaxed))));
        }
        return victim;
    }

    // A send queue shorter than at the last look is progress: a client that
    // reads slowly but steadily takes bytes between the writes, which the
    // system wakes only once much of the queue has gone.
    static void took_from_queue(place& entry, clock::time_point now)
    {
        if (!entry.unsent) {
            return;
        }
        const auto queued = entry.unsent();
        if (queued && *queued < entry.queued.load(std::memory_order_relaxed)) {
            entry.queued.store(*queued, std::memory_order_relaxed);
            entry.progress.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        }
    }

    void move(place& entry, stage where, bool restart = false)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (entry.closed || !entry.close) {
            return;
        }
        if (entry.closing) {
            entry.closing = false;
            --closing_;
        }
        unlink(entry);
        entry.where = where;
        entry.entered = clock::now();
        if (restart || entry.opened == clock::time_point()) {
            entry.opened = entry.entered;
        }
        entry.progress.store(entry.entered.time_since_epoch().count(), std::memory_order_relaxed);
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
    mutable std::mutex mutex_; // over the lists, every place (but its progress) and closing_
    std::array<list, static_cast<std::size_t>(stage::busy)> lists_; // by stage, busy excepted
    std::size_t closing_ = 0;
};

} // namespace orvi::connection::https::server
