#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "tests/support/controller_access.hpp"
#include "tests/support/http_exchange.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/program_data.hpp"
#include "vpn_client/connection/https/rest/endpoint/handler.hpp"
#include "vpn_client/controller/controller.hpp"

namespace {

using orvi::test::header_list;
using header = std::pair<std::string, std::string>;
using velmo::controller::controller;
using velmo::controller::controller_signal;
using orvi::connection::http::rest::endpoint::held_answer;
using request_values = std::tuple<std::string, std::string, std::string, std::string>;

const header server_field{"Server", "VPN Client/1.4.4"};
const header plain_type{"Content-Type", "text/plain"};
const header_list connected_headers{
    server_field,
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Expose-Headers", "Server"},
    {"Access-Control-Allow-Headers",
     "Origin, Content-Type, Accept, Velmo-Controller-Identifier, VPN-Client-Controller-Identifier, "
     "Pellanor-Access-Token, Api-Sector, Api-Access-Token, Api-Version"},
    {"Cache-Control", "no-store"},
    {"Content-Type", "application/json"}};
const header_list disconnected_headers{server_field,
                                       {"Access-Control-Allow-Origin", "*"},
                                       {"Access-Control-Expose-Headers", "Server"},
                                       {"Cache-Control", "no-store"},
                                       {"Content-Type", "application/json"}};

const std::string token = "0123456789abcdef0123456789ABCDEF";
const std::string other_token = "ZYXWVUTSRQPONMLKJIHGFEDCBA987654";
const std::string bearer_token = "Bearer 0123456789abcdef012345678";
const std::string body = R"({"agentId":"agent-7","companyId":"company-3"})";

// Every test runs in a network namespace of its own: a connect to a known
// sector reaches for the cloud, which must stay unreachable.
class connect_endpoint : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(orvi::test::enter_private_network_namespace(), "");
        // As in the service, the TLS library is set up before the controller
        // exists, so that its clean-up at exit comes after the controller's.
        boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
        program_data_.emplace();
        log_.emplace();
        connection_ = controller::instance().connect<controller_signal::active_request>(
            [this](std::string t, std::string controller_id, std::string agent, std::string company) {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.emplace_back(t, controller_id, agent, company);
            });
    }

    void TearDown() override
    {
        connection_.disconnect();
        // What the requests left to the controller ends before the process does.
        orvi::test::run_on_controller([] {});
        orvi::test::run_on_controller([] {});
    }

    orvi::test::http_response post(const std::string& target, const header_list& headers, const std::string& text)
    {
        return post_held(target, headers, text).first;
    }

    // post, with the answer's hold when the endpoint holds it.
    std::pair<orvi::test::http_response, std::shared_ptr<held_answer>> post_held(const std::string& target,
                                                                                 const header_list& headers,
                                                                                 const std::string& text)
    {
        auto req = orvi::test::make_request("POST", target, headers, text);
        auto res = orvi::test::prepared_response(req);
        const velmo::connection::https::rest::endpoint::handler handler;
        handler.handle_request(req, res);
        return {res, handler.held()};
    }

    // The requests the controller announced since the last call.
    std::vector<request_values> take_requests()
    {
        orvi::test::drain_controller();
        orvi::test::drain_controller();
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(requests_, {});
    }

    std::optional<orvi::test::temporary_program_data> program_data_;
    std::optional<orvi::test::log_capture> log_;
    boost::signals2::scoped_connection connection_;
    std::mutex mutex_;
    std::vector<request_values> requests_;
};

header_list with_json(header_list headers)
{
    headers.insert(headers.begin(), {{"Accept", "application/json"}, {"Content-Type", "application/json"}});
    return headers;
}

struct accepted_case {
    const char* name;
    header_list headers;
    std::string body;
    request_values expected;
    std::string log_text; // what the controller logs about sector and API version
};

TEST_F(connect_endpoint, accepted_requests_reach_the_controller_with_their_six_values)
{
    const std::vector<accepted_case> cases = {
        {"all headers, first API generation",
         {{"Api-Access-Token", token}, {"Api-Sector", "nosuch"}, {"Api-Version", "1"},
          {"VPN-Client-Controller-Identifier", "ctl-1"}},
         body, {token, "ctl-1", "agent-7", "company-3"}, "cannot create Tovra client: unknown sector 'nosuch'"},
        {"API v2",
         {{"Api-Access-Token", token}, {"Api-Sector", "nosuch"}, {"Api-Version", "2"},
          {"VPN-Client-Controller-Identifier", "ctl-1"}},
         body, {token, "ctl-1", "agent-7", "company-3"}, "cannot create API v2 client: unknown sector 'nosuch'"},
        {"empty version counts as absent",
         {{"Api-Access-Token", token}, {"Api-Sector", "nosuch"}, {"Api-Version", ""},
          {"VPN-Client-Controller-Identifier", "ctl-1"}},
         body, {token, "ctl-1", "agent-7", "company-3"}, "cannot create Tovra client: unknown sector 'nosuch'"},
        {"other version passed on",
         {{"Api-Access-Token", token}, {"Api-Sector", "nosuch"}, {"Api-Version", "3"},
          {"VPN-Client-Controller-Identifier", "ctl-1"}},
         body, {token, "ctl-1", "agent-7", "company-3"}, "cannot create Tovra client: unknown sector 'nosuch'"},
        {"fallback token header",
         {{"Pellanor-Access-Token", other_token}, {"Api-Sector", "nosuch"}, {"VPN-Client-Controller-Identifier", "c"}},
         body, {other_token, "c", "agent-7", "company-3"}, "in sector 'nosuch'"},
        {"empty token header falls back",
         {{"Api-Access-Token", ""}, {"Pellanor-Access-Token", other_token}, {"Api-Sector", "nosuch"},
          {"VPN-Client-Controller-Identifier", "c"}},
         body, {other_token, "c", "agent-7", "company-3"}, "in sector 'nosuch'"},
        {"first token header wins",
         {{"Api-Access-Token", token}, {"Pellanor-Access-Token", other_token}, {"Api-Sector", "nosuch"},
          {"VPN-Client-Controller-Identifier", "c"}},
         body, {token, "c", "agent-7", "company-3"}, "in sector 'nosuch'"},
        {"only the length of the token counts",
         {{"Api-Access-Token", bearer_token}, {"Api-Sector", "nosuch"}, {"VPN-Client-Controller-Identifier", "c"}},
         body, {bearer_token, "c", "agent-7", "company-3"}, "in sector 'nosuch'"},
        {"fallback controller header",
         {{"Api-Access-Token", token}, {"Api-Sector", "nosuch"}, {"Velmo-Controller-Identifier", "old-ctl"}},
         body, {token, "old-ctl", "agent-7", "company-3"}, "in sector 'nosuch'"},
        {"numbers and literals read as text",
         {{"Api-Access-Token", token}, {"Api-Sector", "nosuch"}, {"VPN-Client-Controller-Identifier", "c"}},
         R"({"agentId":42,"companyId":true,"other":[1]})", {token, "c", "42", "true"}, "in sector 'nosuch'"},
        {"object reads as empty text",
         {{"Api-Access-Token", token}, {"Api-Sector", "nosuch"}, {"VPN-Client-Controller-Identifier", "c"}},
         R"({"agentId":{"id":"x"},"companyId":"c"})", {token, "c", "", "c"}, "in sector 'nosuch'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        const auto res = post("/connect", with_json(c.headers), c.body);
        EXPECT_EQ(res.result_int(), 200u);
        EXPECT_EQ(orvi::test::fields_of(res), connected_headers);
        EXPECT_EQ(res.body(), "");
        EXPECT_EQ(take_requests(), std::vector<request_values>{c.expected});
        EXPECT_TRUE(log_->contains_text(c.log_text));
    }
    for (const auto& t : {token, other_token, bearer_token}) {
        EXPECT_FALSE(log_->contains_text(t.substr(7))) << "token in a log line";
    }
}

TEST_F(connect_endpoint, known_default_sector_is_used_without_the_header)
{
    const auto res = post("/connect", with_json({{"Api-Access-Token", token}, {"VPN-Client-Controller-Identifier", "c"}}),
                          body);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(take_requests().size(), 1u);
    EXPECT_TRUE(log_->contains_text("connecting to agent 'agent-7' in sector '5d7c0b3f6e1a'"));
    // The cloud is out of reach: the attempt fails and is taken down again.
    post("/disconnect", {{"Accept", "application/json"}}, "");
}

struct refused_case {
    const char* name;
    header_list headers;
    std::string body;
    std::string message;
    std::string logged;
};

TEST_F(connect_endpoint, refused_requests_answer_400_and_start_nothing)
{
    const header_list good{{"Api-Access-Token", token}, {"Api-Sector", "nosuch"},
                           {"VPN-Client-Controller-Identifier", "c"}};
    const std::string length_message =
        "'Api-Access-Token' should be exactly 32 characters and should not include `Bearer `";
    const std::vector<refused_case> cases = {
        {"no token", {{"VPN-Client-Controller-Identifier", "c"}}, body, "Missing header 'Api-Access-Token'", ""},
        {"both token headers empty", {{"Api-Access-Token", ""}, {"Pellanor-Access-Token", ""}}, body,
         "Missing header 'Api-Access-Token'", ""},
        {"31 characters", {{"Api-Access-Token", token.substr(1)}, {"VPN-Client-Controller-Identifier", "c"}}, body,
         length_message, ""},
        {"33 characters", {{"Api-Access-Token", token + "x"}, {"VPN-Client-Controller-Identifier", "c"}}, body,
         length_message, ""},
        {"Bearer prefix", {{"Api-Access-Token", "Bearer " + token}, {"VPN-Client-Controller-Identifier", "c"}}, body,
         length_message, ""},
        {"short token before missing controller", {{"Api-Access-Token", "short"}}, "", length_message, ""},
        {"no controller", {{"Api-Access-Token", token}}, body, "Missing header 'VPN-Client-Controller-Identifier'", ""},
        {"no controller, malformed body", {{"Api-Access-Token", token}, {"Velmo-Controller-Identifier", ""}}, "{",
         "Missing header 'VPN-Client-Controller-Identifier'", ""},
        {"empty body", good, "", "Malformed JSON request body: ", ""},
        {"malformed body", good, "{\"agentId\":\r\n", "Malformed JSON request body: {\"agentId\":\r\n",
         "Malformed JSON request body: {\"agentId\":\\r\\n"},
        {"missing company", good, R"({"agentId":"a"})",
         R"(Invalid JSON request body: missing 'agentId' or 'companyId': {"agentId":"a"})", ""},
        {"missing agent", good, R"({"companyId":"c"})",
         R"(Invalid JSON request body: missing 'agentId' or 'companyId': {"companyId":"c"})", ""},
        {"long malformed body: its start and its length in the log", good, "[" + std::string(1048575, 'x'),
         "Malformed JSON request body: [" + std::string(1048575, 'x'),
         "Malformed JSON request body: [" + std::string(255, 'x') + "... <1048576 bytes>"},
        {"long body without the keys", good, R"({"agentId":")" + std::string(300, 'a') + "\xe2\x80\xa8\"}",
         R"(Invalid JSON request body: missing 'agentId' or 'companyId': {"agentId":")" + std::string(300, 'a') +
             "\xe2\x80\xa8\"}",
         R"(Invalid JSON request body: missing 'agentId' or 'companyId': {"agentId":")" + std::string(244, 'a') +
             "... <317 bytes>"},
        {"unclosed deep arrays", good, std::string(70000, '['), "JSON nested deeper than 32 levels", ""},
        {"valid text nested too deep", good, std::string(60000, '[') + std::string(60000, ']'),
         "JSON nested deeper than 32 levels", ""},
        {"keys are case-sensitive", good, R"({"agentid":"a","companyId":"c"})",
         R"(Invalid JSON request body: missing 'agentId' or 'companyId': {"agentid":"a","companyId":"c"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        const auto res = post("/connect", with_json(c.headers), c.body);
        EXPECT_EQ(res.result_int(), 400u);
        EXPECT_EQ(orvi::test::fields_of(res), (header_list{server_field, plain_type}));
        EXPECT_EQ(res.body(), c.message + "\n");
        EXPECT_TRUE(log_->contains(boost::log::trivial::debug,
                                   "[rest_endpoint_handler] " + (c.logged.empty() ? c.message : c.logged)));
        EXPECT_TRUE(take_requests().empty());
    }
    EXPECT_FALSE(log_->contains_text(token.substr(1)));
}

// An idle controller has nothing to take down and announces nothing: the
// answer is not held.
TEST_F(connect_endpoint, disconnect_of_an_idle_controller_is_answered_at_once)
{
    const auto [res, held] = post_held("/disconnect", {{"Accept", "application/json"}}, "");
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(orvi::test::fields_of(res), disconnected_headers);
    EXPECT_EQ(res.body(), "");
    EXPECT_FALSE(held);
    orvi::test::drain_controller();
}

// While a connection is being made, the handler makes the answer at once and
// holds it; the server session sends it when the hold is released or after
// its limit.
class connecting_endpoint : public connect_endpoint {
protected:
    void SetUp() override
    {
        connect_endpoint::SetUp();
        busy_.emplace();
    }

    void TearDown() override
    {
        busy_.reset();
        connect_endpoint::TearDown();
    }

    std::optional<orvi::test::busy_controller> busy_;
};

TEST_F(connecting_endpoint, disconnect_is_held_until_the_deadline)
{
    const auto [res, held] = post_held("/disconnect", {{"Accept", "application/json"}}, "");
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(orvi::test::fields_of(res), disconnected_headers);
    EXPECT_EQ(res.body(), "");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->limit(), std::chrono::milliseconds(500));
}

TEST_F(connecting_endpoint, disconnect_is_released_when_the_controller_has_disconnected)
{
    auto [res, held] = post_held("/disconnect", {{"Accept", "application/json"}, {"Content-Type", ""}}, "");
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(orvi::test::fields_of(res), disconnected_headers);
    ASSERT_TRUE(held);
    std::atomic<bool> released{false};
    held->on_release([&released] { released = true; });
    busy_->release();
    orvi::test::drain_controller();
    EXPECT_TRUE(released) << "the controller took the connection down";
    // A later signal finds the finished request's slot gone.
    held.reset();
    orvi::test::emit_on_controller<controller_signal::disconnected>();
}

} // namespace
