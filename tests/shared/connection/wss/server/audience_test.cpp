#include "shared/connection/wss/server/audience.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using orvi::connection::wss::server::audience;
using orvi::connection::wss::server::push_gate;

// Records what it is given.
struct recorder {
    void enqueue(std::shared_ptr<const std::string> text) { texts.push_back(*text); }
    std::vector<std::string> texts;
};

class audience_test : public ::testing::Test {
protected:
    boost::asio::io_context context_;
    std::shared_ptr<audience<recorder>> members_ =
        std::make_shared<audience<recorder>>(std::make_shared<push_gate>());
};

// Messages still on their way when a session joins are older than the
// document it starts with: it gets only those handed over after it joined,
// the sessions before it get all, each in order.
TEST_F(audience_test, a_session_gets_only_what_was_handed_over_after_it_joined)
{
    auto early = std::make_shared<recorder>();
    members_->join(early);
    members_->hand_over(context_.get_executor(), "a");
    members_->hand_over(context_.get_executor(), "b");
    auto late = std::make_shared<recorder>();
    members_->join(late);
    members_->hand_over(context_.get_executor(), "c");
    context_.run();

    EXPECT_EQ(early->texts, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(late->texts, (std::vector<std::string>{"c"}));
}

TEST_F(audience_test, sessions_that_are_gone_are_passed_over)
{
    std::vector<std::shared_ptr<recorder>> sessions;
    for (int i = 0; i < 6; ++i) {
        sessions.push_back(std::make_shared<recorder>());
        members_->join(sessions.back());
    }
    sessions[0].reset();
    sessions[3].reset();
    members_->hand_over(context_.get_executor(), "a");
    context_.run();
    context_.restart();
    // Joining again after the list dropped the gone ones.
    for (int i = 0; i < 8; ++i) {
        members_->join(std::make_shared<recorder>());
    }
    sessions[5].reset();
    members_->hand_over(context_.get_executor(), "b");
    context_.run();

    for (int i : {1, 2, 4}) {
        EXPECT_EQ(sessions[i]->texts, (std::vector<std::string>{"a", "b"})) << i;
    }
}

} // namespace
