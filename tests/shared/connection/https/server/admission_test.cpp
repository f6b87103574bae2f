// The admission at its bound, without sockets: tickets whose close only
// records which connection was to be closed, acceptors that only record
// being woken.
#include "shared/connection/https/server/admission.hpp"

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
using clock_type = std::chrono::steady_clock;

class admission_at_bound : public ::testing::Test {
protected:
    void SetUp() override
    {
        admission_->on_room([this](std::size_t acceptor) { woken_.push_back(acceptor); });
    }

    // The bound's worth of connections, in the stages given in turn.
    void fill(std::vector<stage> stages)
    {
        for (std::size_t i = 0; i < admission::connection_limit; ++i) {
            ASSERT_TRUE(admit());
            auto& ticket = tickets_.back();
            ticket.accepted(0);
            ticket.on_close_for_room([this, i] { closed_.push_back(i); });
            ticket.enter(stages[i % stages.size()]);
        }
        ASSERT_EQ(admission_->connections(), admission::connection_limit);
        ASSERT_FALSE(tickets_.back().pressed());
    }

    // One more connection, accepted by the acceptor given at the time given,
    // as the listener takes it, with backlog others waiting behind it.
    bool admit(std::size_t acceptor = 0, clock_type::time_point accepted = clock_type::now(),
               std::optional<std::size_t> backlog = std::nullopt)
    {
        stage closed{};
        clock_type::duration wait{};
        auto ticket = admission_->admit(acceptor, accepted, backlog, closed, wait);
        if (ticket) {
            tickets_.push_back(std::move(*ticket));
        }
        return ticket.has_value();
    }

    std::shared_ptr<admission> admission_ = std::make_shared<admission>(2);
    std::vector<std::size_t> closed_;
    std::vector<std::size_t> woken_;
    // Last, so that the tickets go first: each one that goes may wake an acceptor.
    std::vector<admission::ticket> tickets_;
};

// A connection that moved on before its close came (a request read) stays
// and leaves the bound exceeded: the next fresh one closes two, so that
// connections that keep moving on cannot keep it exceeded. Each is told the
// stage it was closed in.
TEST_F(admission_at_bound, makes_up_for_a_connection_that_moved_on)
{
    fill({stage::idle, stage::closing});
    ASSERT_TRUE(admit());
    ASSERT_EQ(closed_, std::vector<std::size_t>{0});
    tickets_[0].enter(stage::busy);
    EXPECT_FALSE(tickets_[0].picked());
    ASSERT_TRUE(admit());
    EXPECT_EQ(closed_, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(tickets_[1].picked(), stage::closing);
    EXPECT_EQ(tickets_[2].picked(), stage::idle);
}

// While a fresh connection waits, every answer is its connection's last;
// below the bound, or once no one waits behind a connection that found a
// place free, answers keep their connections alive.
TEST_F(admission_at_bound, is_pressed_while_fresh_connections_wait)
{
    ASSERT_TRUE(admit());
    EXPECT_FALSE(tickets_[0].pressed());
    tickets_.clear();
    fill({stage::busy});
    EXPECT_FALSE(tickets_[0].pressed()) << "at the bound, but no one waits";
    EXPECT_FALSE(admit(0, clock_type::now(), 5)) << "every connection is busy";
    EXPECT_TRUE(tickets_[0].pressed()) << "an acceptor holds a connection without a place";
    tickets_.erase(tickets_.begin());
    ASSERT_TRUE(admit(0, clock_type::now(), 5));
    EXPECT_TRUE(tickets_[0].pressed()) << "more wait behind the last one";
    tickets_.erase(tickets_.begin());
    ASSERT_TRUE(admit(0, clock_type::now(), 0));
    EXPECT_FALSE(tickets_[0].pressed()) << "a place was free and no one waited behind it";
}

// The place given back goes to the connection accepted first: another
// acceptor's younger connection waits, and the first one's acceptor is woken,
// when it asks and when a connection ends.
TEST_F(admission_at_bound, gives_a_place_to_the_connection_accepted_first)
{
    fill({stage::busy});
    const auto first = clock_type::now();
    EXPECT_FALSE(admit(1, first));
    EXPECT_TRUE(woken_.empty());
    tickets_.erase(tickets_.begin());
    EXPECT_EQ(woken_, std::vector<std::size_t>{1}) << "a place given back wakes the one that waited longest";
    EXPECT_FALSE(admit(0, first + 1ms)) << "the free place is the older one's";
    EXPECT_EQ(woken_, (std::vector<std::size_t>{1, 1}));
    EXPECT_TRUE(admit(1, first));
    EXPECT_FALSE(admit(0, first + 1ms)) << "no place left";
}

// Among answers, the one whose client took nothing for longest goes: a send
// queue shorter than at the last look is bytes taken, one as long is not,
// and so is a write that went through.
TEST_F(admission_at_bound, counts_a_shrinking_send_queue_or_a_write_as_taken)
{
    fill({stage::busy});
    for (const std::size_t i : {3, 5, 7}) {
        tickets_[i].enter(stage::answer);
        tickets_[i].looked(60000);
    }
    std::this_thread::sleep_for(20ms);
    tickets_[3].looked(50000);
    tickets_[5].looked(60000);
    tickets_[7].wrote(70000);
    ASSERT_TRUE(admit());
    EXPECT_EQ(closed_, std::vector<std::size_t>{5});
    EXPECT_EQ(tickets_[5].picked(), stage::answer);
}

} // namespace
