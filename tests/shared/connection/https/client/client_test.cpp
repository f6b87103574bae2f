#include "shared/connection/https/client/client.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/https_test_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/program_data.hpp"
#include "tests/support/request_outcome.hpp"
#include "tests/support/test_ca.hpp"
#include "vpn_client/configuration/configuration.hpp"
#include "vpn_client/connection/https/client/api/session.hpp"

namespace {

namespace http = boost::beast::http;
using api_client = orvi::connection::https::client::client<velmo::connection::https::client::api::session>;
using orvi::test::canned_response;
using orvi::test::https_test_server;
using orvi::test::request_outcome;
using orvi::test::server_fault;
using settings = velmo::configuration::configuration;

std::size_t thread_count()
{
    std::size_t count = 0;
    for (boost::filesystem::directory_iterator it("/proc/self/task"), end; it != end; ++it) {
        ++count;
    }
    return count;
}

canned_response silence()
{
    canned_response answer;
    answer.fault = server_fault::never_answer;
    return answer;
}

class https_client_test : public orvi::test::program_data_test {
protected:
    void SetUp() override { ca_.trust(); }

    orvi::test::test_ca ca_;
    https_test_server server_{ca_.server()};
};

TEST_F(https_client_test, sends_its_own_user_agent_and_host_last)
{
    server_.set_handler([](const auto&) { return canned_response::with(200, "application/json", "{}"); });
    api_client client("VPN Client", "1.4.4");
    EXPECT_EQ(client.name(), "VPN Client");
    EXPECT_EQ(client.version(), "1.4.4");

    orvi::connection::common::client::request message{http::verb::post, "/api/v2/vpn", 11};
    message.set("X-First", "1");
    message.set(http::field::user_agent, "someone else");
    message.set(http::field::host, "elsewhere:8443");
    message.set("X-Last", "2");
    request_outcome outcome;
    client.request("localhost", server_.port(), message, outcome.on_response(), outcome.on_error());
    ASSERT_TRUE(outcome.wait());
    ASSERT_TRUE(outcome.response());

    const auto sent = server_.requests().at(0);
    EXPECT_EQ(sent.field_names(), (std::vector<std::string>{"X-First", "X-Last", "User-Agent", "Host"}));
    const auto system = settings::instance().get_operating_system().to_string();
    EXPECT_EQ(sent.field("User-Agent"), "VPN Client/1.4.4 (" + system + ")");
    EXPECT_EQ(sent.field("Host"), "localhost");
    // The caller's message carries the same fields.
    EXPECT_EQ(message[http::field::host], "localhost");
    client.stop();
}

TEST_F(https_client_test, handler_exception_leaves_the_worker_running)
{
    server_.set_handler([](const auto&) { return canned_response::with(200, "application/json", "{}"); });
    orvi::test::log_capture log;
    api_client client("VPN Client", "1.4.4");
    orvi::connection::common::client::request message{http::verb::get, "/", 11};
    request_outcome first;
    client.request("localhost", server_.port(), message,
                   [](orvi::connection::common::client::response) { throw std::runtime_error("handler failed"); },
                   first.on_error());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const std::string line = "[client_https_session] worker: handler failed";
    while (!log.contains(boost::log::trivial::error, line) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(log.contains(boost::log::trivial::error, line));

    request_outcome second;
    client.request("localhost", server_.port(), message, second.on_response(), second.on_error());
    ASSERT_TRUE(second.wait());
    EXPECT_TRUE(second.response());
    EXPECT_EQ(first.calls(), 0);
    client.stop();
}

class https_client_stop : public https_client_test, public ::testing::WithParamInterface<bool> {};

// Stopping ends a request that waits for a silent peer (the server itself, or
// a proxy that never opens the tunnel); neither handler runs.
TEST_P(https_client_stop, stop_abandons_a_waiting_request)
{
    const bool through_proxy = GetParam();
    https_test_server proxy{https_test_server::plain_http{}};
    proxy.set_handler([](const auto&) { return silence(); });
    server_.set_handler([](const auto&) { return silence(); });
    if (through_proxy) {
        auto& configuration = settings::instance();
        configuration.set(settings::proxy_enabled, "true");
        configuration.set(settings::proxy_host, "127.0.0.1");
        configuration.set(settings::proxy_port, std::to_string(proxy.port()));
    }

    auto client = std::make_unique<api_client>("VPN Client", "1.4.4");
    orvi::connection::common::client::request message{http::verb::get, "/", 11};
    request_outcome outcome;
    client->request("localhost", server_.port(), message, outcome.on_response(), outcome.on_error());
    ASSERT_TRUE((through_proxy ? proxy : server_).wait_for_requests(1));

    const auto started = std::chrono::steady_clock::now();
    client->stop();
    client->stop();
    // A hang, not a slow machine: the request would wait for its own timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    client.reset();
    EXPECT_FALSE(outcome.wait(std::chrono::milliseconds(200)));
    EXPECT_EQ(outcome.calls(), 0);
}

INSTANTIATE_TEST_SUITE_P(peers, https_client_stop, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "proxy" : "server"; });

TEST_F(https_client_test, destruction_without_stop_joins_the_worker)
{
    const auto before = thread_count();
    {
        api_client client("VPN Client", "1.4.4");
        EXPECT_EQ(thread_count(), before + 1);
    }
    EXPECT_EQ(thread_count(), before);
}

class failing_client : public api_client {
public:
    failing_client() : api_client("VPN Client", "1.4.4") { throw std::runtime_error("derived part failed"); }
};

TEST_F(https_client_test, failed_construction_leaves_no_thread)
{
    const auto before = thread_count();
    EXPECT_THROW(failing_client{}, std::runtime_error);
    EXPECT_EQ(thread_count(), before);
}

} // namespace
