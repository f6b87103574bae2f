#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

#include "shared/auxiliary/ptree_text.hpp"
#include "tests/support/controller_access.hpp"
#include "tests/support/program_data.hpp"
#include "vpn_client/configuration/configuration.hpp"
#include "vpn_client/status/status.hpp"

namespace {

using orvi::test::emit_on_controller;
using velmo::configuration::configuration;
using velmo::controller::controller_signal;
using velmo::status::code;
using velmo::status::status;

class status_concurrency : public orvi::test::program_data_test {};

// A text read from any thread is one whole document.
void expect_whole_document(const std::string& text)
{
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    const auto tree = orvi::auxiliary::ptree_from_json(text);
    const auto state = tree.get<std::string>("status");
    EXPECT_TRUE(state == "idle" || state == "connecting" || state == "connected") << text;
    const auto& request = tree.get_child("activeRequest");
    if (!request.empty()) {
        EXPECT_EQ(request.get_child("steps").size(), 8u) << text;
        EXPECT_EQ(request.get<std::string>("controllerId"), "C") << text;
    }
}

} // namespace

// Settings change and are read on several threads while the controller
// drives the status document and its subscribers read both.
TEST_F(status_concurrency, settings_and_status_on_many_threads)
{
    auto& config = configuration::instance();
    auto& document = status::instance();
    std::atomic<bool> done{false};
    std::atomic<int> texts{0};

    // A status subscriber reads the settings and a settings subscriber reads
    // the status, each on the thread that emits; both go with this test's
    // locals.
    const boost::signals2::scoped_connection reads_settings = document.connect<0>([&](std::string text) {
        ++texts;
        config.get(configuration::proxy_host);
        config.masked();
        expect_whole_document(text);
    });
    const boost::signals2::scoped_connection reads_status =
        config.connect<configuration::proxy_port>([&](std::string) {
            expect_whole_document(document.to_json());
            document.is_idle();
        });

    const std::set<std::string> hosts = {"", "proxy-a.test", "proxy-b.test"};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 200; ++i) {
                config.set(configuration::proxy_host, i % 2 ? "proxy-a.test" : "proxy-b.test");
                config.set(configuration::proxy_port, std::to_string(3000 + w * 1000 + i));
                config.set(configuration::proxy_authentication_password, "pw" + std::to_string(i));
                if (i % 50 == 0) {
                    config.reload(std::string("{\"stunnel\":{\"port\":\"") + std::to_string(9000 + i) + "\"}}");
                }
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            while (!done) {
                expect_whole_document(document.to_json());
                document.is_idle();
                EXPECT_EQ(hosts.count(config.get(configuration::proxy_host)), 1u);
                config.is_default(configuration::proxy_port);
                config.masked();
            }
        });
    }

    for (int i = 0; i < 100; ++i) {
        emit_on_controller<controller_signal::active_request>(std::string("t"), std::string("C"), std::string("A"),
                                                              std::string("X"));
        emit_on_controller<controller_signal::api_discovery_pending>();
        emit_on_controller<controller_signal::api_agent_information_failure>(code::agent_information_unexpected_fields);
        emit_on_controller<controller_signal::stunnel_connection_not_applicable>();
        emit_on_controller<controller_signal::connected>();
        emit_on_controller<controller_signal::disconnected>();
    }
    done = true;
    for (auto& t : threads) {
        t.join();
    }

    EXPECT_EQ(texts.load(), 100 * 8);
    EXPECT_TRUE(document.is_idle());
    EXPECT_EQ(document.to_json(), "{\"status\":\"idle\",\"activeRequest\":\"\"}\n");
}
