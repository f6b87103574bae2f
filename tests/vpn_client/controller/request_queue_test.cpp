#include "vpn_client/controller/request_queue.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using velmo::controller::connect_request;
using velmo::controller::disconnect_request;
using velmo::controller::request;
using velmo::controller::request_queue;

// Plays requests into a queue as the controller does: each push that asks
// for a handler counts one, and each handler takes once. The taken requests
// read "c<controller id>" for a connect, "d" for a disconnect and "-" for a
// handler that found nothing.
class queue_player {
public:
    // "c<id>" pushes a connect, "d" a disconnect, "run" runs every handler posted so far.
    void play(const std::vector<std::string>& steps)
    {
        for (const auto& step : steps) {
            if (step == "run") {
                run();
            } else if (step == "d") {
                handlers_ += queue_.push(disconnect_request{}) ? 1 : 0;
            } else {
                connect_request next{"token", "sector", "1", step.substr(1), "agent", "company"};
                handlers_ += queue_.push(next) ? 1 : 0;
            }
        }
        run();
    }

    std::vector<std::string> taken() const { return taken_; }

private:
    void run()
    {
        for (; handlers_ > 0; --handlers_) {
            const auto next = queue_.take();
            if (!next) {
                taken_.push_back("-");
            } else if (const auto* connect = std::get_if<connect_request>(&*next)) {
                taken_.push_back("c" + connect->controller_id);
            } else {
                taken_.push_back("d");
            }
        }
    }

    request_queue queue_;
    std::size_t handlers_ = 0;
    std::vector<std::string> taken_;
};

TEST(request_queue, waiting_requests_collapse_as_the_controller_needs)
{
    struct row {
        std::string name;
        std::vector<std::string> steps;
        std::vector<std::string> taken;
    };
    const std::vector<row> rows = {
        {"one connect", {"c1"}, {"c1"}},
        {"the newest waiting connect replaces the one before", {"c1", "c2", "c3"}, {"c3"}},
        {"a connect that started is not replaced", {"c1", "run", "c2"}, {"c1", "c2"}},
        {"a disconnect drops the waiting connect", {"c1", "d"}, {"d"}},
        {"a connect after a disconnect waits behind it", {"d", "c1"}, {"d", "c1"}},
        {"a connect after a disconnect is replaced by a newer one", {"d", "c1", "c2"}, {"d", "c2"}},
        {"at most two disconnects wait", {"d", "d", "d", "d"}, {"d", "d"}},
        {"a connect between disconnects is dropped", {"d", "c1", "d"}, {"d", "d"}},
        {"a disconnect drops the connect and the third one is not queued", {"d", "d", "c1", "d"}, {"d", "d", "-"}},
        {"the bound counts waiting disconnects only", {"d", "d", "run", "d", "d", "d"}, {"d", "d", "d", "d"}},
        {"a dropped connect's handler runs the next request", {"c1", "d", "c2"}, {"d", "c2"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        queue_player player;
        player.play(r.steps);
        EXPECT_EQ(player.taken(), r.taken);
    }
}

TEST(request_queue, a_burst_starts_only_the_newest_connect_and_two_disconnects)
{
    std::vector<std::string> steps;
    for (int i = 0; i < 1500; ++i) {
        steps.push_back("c" + std::to_string(i));
    }
    queue_player connects;
    connects.play(steps);
    EXPECT_EQ(connects.taken(), std::vector<std::string>{"c1499"});

    steps = {"cbefore"};
    steps.insert(steps.end(), 1500, "d");
    steps.push_back("cafter");
    queue_player mixed;
    mixed.play(steps);
    EXPECT_EQ(mixed.taken(), (std::vector<std::string>{"d", "d", "cafter"}));
}

// A newer connect takes the waiting one's place whole: none of the older
// request's strings is left, and no handler more is asked for.
TEST(request_queue, a_newer_connect_replaces_every_string_of_the_waiting_one)
{
    request_queue queue;
    ASSERT_TRUE(queue.push(connect_request{"t1", "s1", "1", "c1", "a1", "x1"}));
    EXPECT_FALSE(queue.push(connect_request{"t2", "", "2", "c2", "a2", ""}));
    const auto next = queue.take();
    ASSERT_TRUE(next);
    const auto* connect = std::get_if<connect_request>(&*next);
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ((std::vector<std::string>{connect->token, connect->sector, connect->api_version, connect->controller_id,
                                        connect->agent_id, connect->company_id}),
              (std::vector<std::string>{"t2", "", "2", "c2", "a2", ""}));
}

} // namespace
