#pragma once

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/fake_cloud_api.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/program_data.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/tinyproxy.hpp"
#include "vpn_client/configuration/configuration.hpp"

namespace orvi::test {

// The events a client announced, in order, as the controller sees them:
// slots connected through this object's context run on the test thread.
class signal_log {
public:
    signal_log() : work_(context_.get_executor()) {}

    boost::asio::io_context& context() { return context_; }
    void add(std::string event) { events_.push_back(std::move(event)); }
    const std::vector<std::string>& events() const { return events_; }

    // Runs the context until count events have arrived; false on timeout.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (events_.size() < count && std::chrono::steady_clock::now() < deadline) {
            context_.run_for(std::chrono::milliseconds(10));
        }
        return events_.size() >= count;
    }

    // Runs only what is queued already.
    void poll() { context_.poll(); }

    // Runs the context for a while; for checking that nothing more arrives.
    void settle(std::chrono::milliseconds time = std::chrono::milliseconds(300)) { context_.run_for(time); }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::string> events_;
};

// A development sector reaches the fake cloud API on localhost:8080 in a
// network namespace of the test's own; the test CA is trusted.
class cloud_client_test : public program_data_test {
protected:
    static constexpr const char* sector_key = "devsec318402";
    static constexpr const char* application = "310294857630";
    static constexpr unsigned short port = 8080;

    void SetUp() override
    {
        ASSERT_EQ(enter_private_network_namespace(), "");
        ca_.emplace();
        ca_->trust();
        cloud_.emplace(ca_->server(), port);
    }

    fake_cloud_api& cloud() { return *cloud_; }

    // The error lines logged under the tag.
    std::vector<std::string> errors_under(const std::string& tag) const
    {
        std::vector<std::string> lines;
        for (const auto& record : logs_.records()) {
            if (record.severity == boost::log::trivial::error && record.message.rfind("[" + tag + "] ", 0) == 0) {
                lines.push_back(record.message);
            }
        }
        return lines;
    }

    // Sends the next requests through the proxy on 127.0.0.1 and the port.
    static void use_proxy(unsigned short proxy_port)
    {
        auto& settings = velmo::configuration::configuration::instance();
        ASSERT_TRUE(settings.set("proxy.host", "127.0.0.1"));
        ASSERT_TRUE(settings.set("proxy.port", std::to_string(proxy_port)));
        ASSERT_TRUE(settings.set("proxy.enabled", "true"));
    }

    // No log line holds the text.
    void expect_never_logged(const std::string& text) const
    {
        for (const auto& message : logs_.messages()) {
            EXPECT_EQ(message.find(text), std::string::npos) << message;
        }
    }

    // The User-Agent of the cloud API clients, checked for its form.
    static std::string user_agent(const recorded_request& request)
    {
        const auto value = request.field("User-Agent").value_or("");
        EXPECT_TRUE(std::regex_match(value, std::regex(R"(VPN Client/1\.4\.4 \(.+\))"))) << value;
        return value;
    }

    log_capture logs_;
    signal_log signals_;
    std::optional<test_ca> ca_;
    std::optional<fake_cloud_api> cloud_;
};

} // namespace orvi::test
