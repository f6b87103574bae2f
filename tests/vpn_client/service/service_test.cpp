#include "vpn_client/service/service.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "shared/platform/event_log.hpp"
#include "shared/platform/privileges.hpp"
#include "shared/platform/service_host.hpp"
#include "tests/support/dispatched_service.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/program_data.hpp"

namespace {

namespace fs = boost::filesystem;
namespace platform = orvi::platform;
using namespace std::chrono_literals;

// Status reports and events of the process in the order they happened.
class timeline {
public:
    timeline()
    {
        platform::observe_service_status([this](const platform::service_status& status) {
            add("report " + std::to_string(status.current_state) +
                (status.win32_exit_code != 0 ? " " + std::to_string(status.win32_exit_code) + "/" +
                                                   std::to_string(status.service_specific_exit_code)
                                             : ""));
        });
        platform::observe_events([this](const platform::event_record& event) {
            add("event " + std::string(event.second.begin(), event.second.end()));
        });
    }

    ~timeline()
    {
        platform::observe_service_status(nullptr);
        platform::observe_events(nullptr);
    }

    std::vector<std::string> entries() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

private:
    void add(const std::string& entry)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

enum class when { at_once, daemon_running };

struct stop_case {
    const char* name;
    bool administrator;
    platform::dword control;
    when moment;
    std::vector<std::string> expected;
};

void PrintTo(const stop_case& c, std::ostream* os)
{
    *os << c.name;
}

class vpn_service : public orvi::test::program_data_test, public ::testing::WithParamInterface<stop_case> {
protected:
    void SetUp() override { ASSERT_EQ(orvi::test::enter_private_network_namespace(), ""); }
    void TearDown() override { platform::override_administrator(std::nullopt); }

    template <typename Predicate>
    static bool eventually(Predicate done)
    {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    std::string log_files() const
    {
        std::string text;
        boost::system::error_code error;
        for (fs::directory_iterator it(program_data_.data_directory() / "Logs", error), end; !error && it != end;
             ++it) {
            text += orvi::test::read_file(it->path());
        }
        return text;
    }
};

// The stop road ends the daemon thread before STOPPED is reported, whenever
// the control comes; a shutdown takes the same road, STOP_PENDING included.
TEST_P(vpn_service, stop_road_joins_the_daemon_before_stopped)
{
    const stop_case& c = GetParam();
    platform::override_administrator(c.administrator);
    orvi::test::log_capture log;
    timeline record;
    velmo::service::service service(L"VELMO_SERVICE_NAME", true, true, false);
    service.Start(0, nullptr);
    if (c.moment == when::daemon_running) {
        ASSERT_TRUE(eventually([&] { return log_files().find("[server_https] starting...") != std::string::npos; }));
    }
    if (c.control == platform::service_control_stop) {
        service.Stop();
    } else {
        service.Shutdown();
    }
    EXPECT_EQ(record.entries(), c.expected);
    if (c.administrator) {
        EXPECT_NE(log_files().find("[daemon] [velmod] received SIGTERM. Stopping..."), std::string::npos);
        EXPECT_NE(log_files().find("[daemon] [velmod] stopped"), std::string::npos);
    }
}

const std::vector<std::string> stop_road{"report 2", "event VELMO_SERVICE_NAME started.", "report 4", "report 3",
                                         "event VELMO_SERVICE_NAME stopped.", "report 1"};

INSTANTIATE_TEST_SUITE_P(
    table, vpn_service,
    ::testing::Values(
        stop_case{"stop_while_running", true, platform::service_control_stop, when::daemon_running, stop_road},
        stop_case{"stop_during_start_up", true, platform::service_control_stop, when::at_once, stop_road},
        stop_case{"shutdown_while_running", true, platform::service_control_shutdown, when::daemon_running,
                  stop_road}),
    [](const ::testing::TestParamInfo<stop_case>& info) { return std::string(info.param.name); });

class vpn_service_end : public vpn_service {
};

// A daemon that ends without a stop request (here: no administrator rights)
// stops the service with the code that says why; the dispatcher returns and
// the process's exit status is that code.
TEST_F(vpn_service_end, daemon_without_administrator_rights_stops_the_service_with_its_code)
{
    platform::override_administrator(false);
    orvi::test::log_capture log;
    timeline record;
    velmo::service::service service(L"VELMO_SERVICE_NAME", true, true, false);
    orvi::test::dispatched_service host(service);
    EXPECT_TRUE(host.join());
    EXPECT_EQ(record.entries(), (std::vector<std::string>{"report 2", "event VELMO_SERVICE_NAME started.",
                                                          "report 4", "report 1 1066/2"}));
    EXPECT_EQ(service.exit_status(), 2);
    EXPECT_TRUE(log.contains("[daemon] [velmod] no elevated privileges"));
    EXPECT_TRUE(log.contains("[daemon] [velmod] stopped"));
}

// A stop request while the daemon ends on its own: one of them is reported,
// whole: the stop road, or STOPPED with the daemon's code.
TEST_F(vpn_service_end, stop_request_as_the_daemon_ends_reports_one_stopped)
{
    platform::override_administrator(false);
    const std::vector<std::string> ended{"report 2", "event VELMO_SERVICE_NAME started.", "report 4",
                                         "report 1 1066/2"};
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        timeline record;
        velmo::service::service service(L"VELMO_SERVICE_NAME", true, true, false);
        orvi::test::dispatched_service host(service);
        ASSERT_TRUE(eventually([&] {
            const auto entries = record.entries();
            return entries.size() >= 3 && entries[2] == "report 4";
        }));
        velmo::service::service::control_handler(platform::service_control_stop);
        EXPECT_TRUE(host.join());
        const auto entries = record.entries();
        if (entries == ended) {
            EXPECT_EQ(service.exit_status(), 2);
        } else {
            EXPECT_EQ(entries, stop_road);
            EXPECT_EQ(service.exit_status(), 0);
        }
    }
}

} // namespace
