/*
 * Checks the daemon base class's run sequence through a subclass that records its steps and raises
 * a chosen signal from on_start. For do_stop to follow, the signal handling must already be in
 * place when on_start runs; otherwise the signal's default action would end the test process. A
 * failing start throws instead, and start must then return 1. on_signal is made public so tests
 * can drive it directly with chosen error codes.
 */
#include "shared/daemon/daemon.hpp"

#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace {

using boost::log::trivial::error;
using boost::log::trivial::info;

// Raises a signal from its start step, or throws there.
class test_daemon : public orvi::daemon::daemon {
public:
    // signal_number is what on_start raises; with fail set, on_start throws before any signal is
    // raised.
    explicit test_daemon(int signal_number, bool fail = false)
        : daemon("tester")
        , signal_number_(signal_number)
        , fail_(fail)
    {
    }

    using daemon::on_signal;

    // Names of the steps in the order they ran, compared against an expected list.
    std::vector<std::string> steps;

protected:
    void on_start() override
    {
        steps.push_back("on_start");
        if (fail_) {
            throw std::runtime_error("start step failed");
        }
        std::raise(signal_number_);
    }

    void do_stop() override { steps.push_back("do_stop"); }

private:
    int signal_number_;
    bool fail_;
};

struct signal_case {
    int signal_number;
    const char* line;
};

void PrintTo(const signal_case& c, std::ostream* os)
{
    *os << c.line;
}

class daemon_signal : public ::testing::TestWithParam<signal_case> {
};

TEST_P(daemon_signal, first_signal_runs_the_stop_step_once)
{
    orvi::test::log_capture log;
    test_daemon daemon(GetParam().signal_number);
    // start gets no command-line arguments, and a run stopped by a signal must return 0.
    EXPECT_EQ(daemon.start(0, nullptr), 0);
    EXPECT_EQ(daemon.steps, (std::vector<std::string>{"on_start", "do_stop"}));
    // The signal line must fall after the version line and before "stopped", with nothing else
    // logged.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "[daemon] [tester] starting...",
                                  std::string("[daemon] [tester] VPN Client version: ") + ORVI_VERSION,
                                  GetParam().line,
                                  "[daemon] [tester] stopped",
                              }));
    // The signal line must be logged at info level, not as an error.
    EXPECT_TRUE(log.contains(info, GetParam().line));
}

INSTANTIATE_TEST_SUITE_P(table, daemon_signal,
                         ::testing::Values(signal_case{SIGINT, "[daemon] [tester] received SIGINT. Stopping..."},
                                           signal_case{SIGTERM,
                                                       "[daemon] [tester] received SIGTERM. Stopping..."}));

TEST(daemon, failing_start_step_logs_without_name_and_returns_one)
{
    orvi::test::log_capture log;
    test_daemon daemon(SIGTERM, true);
    EXPECT_EQ(daemon.start(0, nullptr), 1);
    // The error line carries no daemon name, and no "stopped" line follows, because the run never
    // reached its stop.
    EXPECT_TRUE(log.contains(error, "[daemon] start step failed"));
    EXPECT_FALSE(log.contains_text("stopped"));
}

TEST(daemon, unexpected_signal_is_an_error_and_stops)
{
    orvi::test::log_capture log;
    test_daemon daemon(SIGTERM);
    // A default (success) error code with SIGHUP is logged as an error, yet still leads to
    // do_stop.
    daemon.on_signal({}, SIGHUP);
    EXPECT_TRUE(log.contains(error, "[daemon] [tester] received unexpected stop signal: " + std::to_string(SIGHUP)));
    EXPECT_EQ(daemon.steps, (std::vector<std::string>{"do_stop"}));

    // operation_aborted, which is what a cancelled signal wait reports, must be ignored even with
    // a stop signal, so the steps stay unchanged.
    daemon.on_signal(boost::asio::error::operation_aborted, SIGTERM);
    EXPECT_EQ(daemon.steps, (std::vector<std::string>{"do_stop"})) << "a cancelled wait does nothing";
}

} // namespace
