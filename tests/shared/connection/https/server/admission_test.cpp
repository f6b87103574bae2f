// The admission at its bound, without sockets: tickets whose close only
// records which connection was to be closed.
#include "shared/connection/https/server/admission.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using orvi::connection::https::server::admission;
using stage = admission::stage;

class admission_at_bound : public ::testing::Test {
protected:
    // The bound's worth of connections, in the stages given in turn.
    void fill(std::vector<stage> stages)
    {
        for (std::size_t i = 0; i < admission::connection_limit; ++i) {
            auto ticket = admission_->try_admit();
            ASSERT_TRUE(ticket);
            ticket->accepted(0);
            ticket->on_close_for_room([this, i] { closed_.push_back(i); });
            ticket->enter(stages[i % stages.size()]);
            tickets_.push_back(std::move(*ticket));
        }
        ASSERT_FALSE(admission_->try_admit());
    }

    // One more connection by closing others, as the listener takes it.
    bool admit(std::optional<std::size_t> backlog = std::nullopt)
    {
        stage closed{};
        std::chrono::steady_clock::duration wait{};
        auto ticket = admission_->admit_by_closing(backlog, closed, wait);
        if (ticket) {
            tickets_.push_back(std::move(*ticket));
        }
        return ticket.has_value();
    }

    // Past the shortest grace, which holds where the backlog is not known.
    static void after_the_grace() { std::this_thread::sleep_for(admission::shortest_grace + 50ms); }

    std::shared_ptr<admission> admission_ = std::make_shared<admission>(1);
    std::vector<admission::ticket> tickets_;
    std::vector<std::size_t> closed_;
};

// A WebSocket waits on its client: the one open longest goes first.
TEST_F(admission_at_bound, closes_the_websocket_open_longest)
{
    fill({stage::websocket});
    EXPECT_FALSE(admit()) << "none has waited its grace";
    after_the_grace();
    ASSERT_TRUE(admit());
    EXPECT_EQ(closed_, std::vector<std::size_t>{0});
}

// A connection that stays after its close was decided (its client acted
// first) leaves the bound exceeded: the next fresh one closes two, so that
// long-lived connections cannot keep the bound exceeded for good. Each is
// told the stage it was closed in.
TEST_F(admission_at_bound, makes_up_for_a_connection_that_stayed)
{
    fill({stage::websocket, stage::answer});
    after_the_grace();
    ASSERT_TRUE(admit());
    ASSERT_EQ(closed_, std::vector<std::size_t>{0});
    tickets_[0].spare(stage::websocket);
    EXPECT_FALSE(tickets_[0].picked());
    ASSERT_TRUE(admit());
    EXPECT_EQ(closed_, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(tickets_[1].picked(), stage::answer);
    EXPECT_EQ(tickets_[2].picked(), stage::websocket);
}

// An answer is closed for room only once its client has taken none of it
// for the grace, however long it has been written; a busy connection never
// is.
TEST_F(admission_at_bound, closes_an_answer_only_when_its_client_stops_reading)
{
    fill({stage::busy});
    tickets_[7].enter(stage::answer);
    after_the_grace();
    tickets_[7].progress();
    EXPECT_FALSE(admit()) << "its client has just taken some";
    after_the_grace();
    ASSERT_TRUE(admit());
    EXPECT_EQ(closed_, std::vector<std::size_t>{7});
    EXPECT_EQ(tickets_[7].picked(), stage::answer);
}

// A client that reads slowly but steadily takes bytes between the writes:
// its send queue found shorter than at the last look is progress too, and
// one that stays as long is not.
TEST_F(admission_at_bound, counts_a_shrinking_send_queue_as_progress)
{
    fill({stage::busy});
    auto queued = std::make_shared<std::atomic<std::size_t>>(60000);
    tickets_[3].watch_send_queue([queued]() -> std::optional<std::size_t> { return queued->load(); });
    tickets_[3].enter(stage::answer);
    after_the_grace();
    *queued = 50000;
    EXPECT_FALSE(admit()) << "its client took 10000 bytes since";
    after_the_grace();
    ASSERT_TRUE(admit());
    EXPECT_EQ(closed_, std::vector<std::size_t>{3});
}

// At the bound, and not below it.
TEST_F(admission_at_bound, tells_a_connection_when_it_is_reached)
{
    auto alone = admission_->try_admit();
    ASSERT_TRUE(alone);
    EXPECT_FALSE(alone->at_bound());
    alone.reset();
    fill({stage::busy});
    EXPECT_TRUE(tickets_[0].at_bound());
}

// A connection in its handshake waits from its accept: the one accepted
// first goes, though its first record came after another's.
TEST_F(admission_at_bound, closes_the_opening_accepted_first)
{
    fill({stage::busy});
    tickets_[1].enter(stage::opening);
    std::this_thread::sleep_for(5ms);
    tickets_[0].enter(stage::opening);
    after_the_grace();
    ASSERT_TRUE(admit());
    EXPECT_EQ(closed_, std::vector<std::size_t>{0});
}

// The grace shrinks as the backlog deepens: with few waiting a connection
// keeps its full grace, with thousands only the shortest.
TEST_F(admission_at_bound, shortens_the_grace_as_the_backlog_deepens)
{
    fill({stage::opening});
    after_the_grace();
    EXPECT_FALSE(admit(40)) << "a shallow backlog waits the full grace";
    EXPECT_TRUE(closed_.empty());
    ASSERT_TRUE(admit(2000));
    EXPECT_EQ(closed_, std::vector<std::size_t>{0});
}

} // namespace
