#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>

namespace orvi::connection::https::server {

// Where a connection is, for the choice of the one that gives its place to a
// fresh connection.
enum class stage {
    idle,      // kept alive between requests: owes its client nothing
    closing,   // its last answer sent: what its client still sends is dropped, or the TLS close
    silent,    // no whole first record yet
    opening,   // in its TLS handshake or first request
    request,   // sending a later request
    websocket, // open as a WebSocket
    answer,    // an answer (or a 101) its client has not taken whole
    busy,      // the server works on it (a request read and not yet answered, an answer held)
};

// The graces of room_choice, and how long a connection has to wait for them.
struct room_graces {
    using clock = std::chrono::steady_clock;

    // A wait on the client before an answer, counted from when the
    // connection took its place: a real client's step takes a round trip
    // and its own work, well within a second even on a loaded machine. With
    // many connections waiting in the backlog, shorter, so that the backlog
    // moves through the places, all of them per grace, within about
    // backlog_time; never under shortest_grace, which is also the grace
    // where the backlog is not known.
    static constexpr std::chrono::milliseconds wait_grace{1000};
    static constexpr std::chrono::milliseconds shortest_grace{200};
    static constexpr std::chrono::milliseconds backlog_time{1000};
    // Without a whole first record: as any other wait, but down to this: a
    // client that waited in a deep backlog has sent its ClientHello by the
    // time it is accepted (one accepted at once may still be loading its
    // certificates).
    static constexpr std::chrono::milliseconds silent_grace{100};
    // An answer whose client has taken none of it for this long goes before
    // the waits still in their grace: a client that reads takes some every
    // second or two, even at 10 KB/s through a receive buffer of 16 KiB
    // (whose window opens again only once half of it is free).
    static constexpr std::chrono::milliseconds unread_grace{5000};

    // The grace of a wait on the client in the stage given, among places
    // connections in all, with backlog connections waiting to be accepted
    // (if known).
    static clock::duration grace(stage where, std::optional<std::size_t> backlog, std::size_t places)
    {
        const auto shortest = where == stage::silent ? silent_grace : shortest_grace;
        if (!backlog) {
            return shortest;
        }
        const auto moving = backlog_time * places / std::max<std::size_t>(*backlog, 1);
        return std::clamp<clock::duration>(moving, shortest, wait_grace);
    }
};

// Which connection gives its place to a fresh one while every place is
// taken. Places go round: among the connections that wait on their clients,
// what counts is how long each has held its place, never how recently its
// client did something, so that no program keeps a place by being quick.
// - One that owes its client nothing (idle, closing) goes at once.
// - Else one that waits on its client before an answer (silent, opening,
//   request, WebSocket), once it has held its place for its grace.
// - Answers go last (at the bound each is its connection's last, so that a
//   fresh client waits at most for the answers under way): the one whose
//   client has taken nothing for longest, at once when no other connection
//   waits on its client; while some do, in their grace, only one whose
//   client has taken nothing for unread_grace.
// The one that has held its place longest goes first. Busy connections are
// never chosen.
template <typename Id>
class room_choice : public room_graces {
public:
    // At the time now, among places connections in all, backlog waiting to
    // be accepted (if known).
    room_choice(clock::time_point now, std::optional<std::size_t> backlog, std::size_t places)
        : now_(now)
        , backlog_(backlog)
        , places_(places)
    {
    }

    // A connection in the stage given, holding its place since held; for an
    // answer, taken: when its client last took bytes of it (its start before
    // any).
    void consider(Id id, stage where, clock::time_point held, clock::time_point taken)
    {
        switch (where) {
        case stage::idle:
        case stage::closing:
            keep_first(owes_nothing_, id, held);
            break;
        case stage::silent:
        case stage::opening:
        case stage::request:
        case stage::websocket:
            waiting_ = true;
            if (const auto from = held + grace(where, backlog_, places_); from > now_) {
                look_at(from);
            } else {
                keep_first(waited_, id, held);
            }
            break;
        case stage::answer:
            keep_first(answer_, id, taken);
            break;
        case stage::busy:
            break;
        }
    }

    // The connection to close, if one may be now.
    std::optional<Id> chosen() const
    {
        if (owes_nothing_) {
            return owes_nothing_->id;
        }
        if (waited_) {
            return waited_->id;
        }
        if (answer_ && (!waiting_ || answer_->since + unread_grace <= now_)) {
            return answer_->id;
        }
        return std::nullopt;
    }

    // When none may be closed now: when one may be, if known.
    std::optional<clock::time_point> next() const
    {
        auto soonest = soonest_;
        if (answer_ && waiting_) {
            const auto from = answer_->since + unread_grace;
            soonest = soonest ? std::min(*soonest, from) : from;
        }
        return soonest;
    }

private:
    struct candidate {
        Id id;
        clock::time_point since;
    };

    static void keep_first(std::optional<candidate>& best, Id id, clock::time_point since)
    {
        if (!best || since < best->since) {
            best = candidate{id, since};
        }
    }

    void look_at(clock::time_point from) { soonest_ = soonest_ ? std::min(*soonest_, from) : from; }

    const clock::time_point now_;
    const std::optional<std::size_t> backlog_;
    const std::size_t places_;
    std::optional<candidate> owes_nothing_;
    std::optional<candidate> waited_; // past its grace
    std::optional<candidate> answer_;
    bool waiting_ = false; // a connection waits on its client before an answer, past its grace or not
    std::optional<clock::time_point> soonest_;
};

} // namespace orvi::connection::https::server
