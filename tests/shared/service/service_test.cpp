/*
 * Drives orvi::service::service through its lifecycle and checks every status report and error
 * event it emits. test_service turns each hook into a scripted outcome (return, throw a code,
 * throw something else), can hold OnStop on a condition variable, and can end its work from
 * another thread. recorder hooks the platform observers so reports and events land in locked
 * vectors that tests copy or wait on. The table suites call Start, Stop, Pause, Continue and
 * Shutdown directly, while the dispatcher tests run the service through dispatched_service and the
 * static control_handler. They check states, check points, wait hints, exit codes, and that each
 * run reports STOPPED exactly once.
 */
#include "shared/service/service.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/platform/event_log.hpp"
#include "shared/platform/service_host.hpp"
#include "tests/support/dispatched_service.hpp"

namespace {

namespace platform = orvi::platform;
using platform::dword;

// What a scripted hook does: return normally, throw the failure_code dword, or throw a
// std::runtime_error.
enum class outcome { returns, throws_code, throws_other };

// Thrown by hooks set to throws_code; the expected event texts show it as eight hex digits.
constexpr dword failure_code = 0x427;

class test_service : public orvi::service::service {
public:
    // can_pause_continue is passed on as the base's fourth argument; the table suite sets it,
    // while the dispatcher tests keep the default false.
    explicit test_service(bool can_pause_continue = false)
        : service(L"VELMO_SERVICE_NAME", true, true, can_pause_continue)
    {
    }

    // Joins the thread OnStart may launch for ends_during_start, so that thread never outlives the
    // object it calls work_ended on.
    ~test_service() override
    {
        if (worker_.joinable()) {
            worker_.join();
        }
    }

    using service::log_error_event;
    using service::work_ended;
    using service::stop_progress_interval_;
    using service::stop_progress_limit_;
    using service::stop_wait_hint_;

    // While set, OnStop waits until release() before it acts.
    void hold_stop()
    {
        std::lock_guard<std::mutex> lock(hold_mutex_);
        // Taken under the mutex so that OnStop, which checks the flag under the same mutex, cannot
        // miss the change.
        held_ = true;
    }
    // Clears the hold under the lock and then wakes OnStop; changing the flag outside the lock
    // could lose the wakeup if OnStop were between its check and its wait.
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(hold_mutex_);
            held_ = false;
        }
        released_.notify_all();
    }

    // Per-hook scripts, read by act each time the hook runs; tests may change them between calls,
    // as the stop test does before its final STOP.
    outcome start = outcome::returns;
    outcome stop = outcome::returns;
    outcome pause = outcome::returns;
    outcome resume = outcome::returns;
    outcome shutdown = outcome::returns;
    // When set, OnStart starts work that ends at once with this code, and
    // returns a moment later.
    std::optional<dword> ends_during_start;

protected:
    // With ends_during_start set, the work ends on a second thread while OnStart is still running;
    // the 50 ms sleep gives work_ended time to run before the hook returns, so the base sees an
    // end during start.
    void OnStart(dword, wchar_t**) override
    {
        if (ends_during_start) {
            worker_ = std::thread([this, code = *ends_during_start] { work_ended(code); });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        act(start);
    }
    void OnStop() override
    {
        {
            std::unique_lock<std::mutex> lock(hold_mutex_);
            // The predicate form rechecks held_, so spurious wakeups are absorbed and a release
            // that comes before the wait does not block.
            released_.wait(lock, [this] { return !held_; });
        }
        act(stop);
    }
    void OnPause() override { act(pause); }
    void OnContinue() override { act(resume); }
    void OnShutdown() override { act(shutdown); }

private:
    std::mutex hold_mutex_;
    std::condition_variable released_;
    bool held_ = false;
    std::thread worker_;

    // Turns an outcome into the hook's behavior; outcome::returns falls through and returns
    // quietly.
    static void act(outcome o)
    {
        if (o == outcome::throws_code) {
            throw failure_code;
        }
        if (o == outcome::throws_other) {
            throw std::runtime_error("hook failed");
        }
    }
};

// Records every status report and event of the process.
class recorder {
public:
    // Installs process-wide observers for the object's lifetime; the callbacks capture this, so
    // the destructor must remove them before the members go away.
    recorder()
    {
        platform::observe_service_status([this](const platform::service_status& status) {
            std::lock_guard<std::mutex> lock(mutex_);
            reports_.push_back(status);
            // Only status reports wake waiters; events are only stored.
            changed_.notify_all();
        });
        platform::observe_events([this](const platform::event_record& event) {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(event);
        });
    }

    ~recorder()
    {
        platform::observe_service_status(nullptr);
        platform::observe_events(nullptr);
        // Also undoes refuse_event_sources(true) from a test, so later tests register event
        // sources again.
        platform::refuse_event_sources(false);
    }

    // Returns a copy, so callers can inspect it while callbacks keep appending.
    std::vector<platform::service_status> reports() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }

    std::vector<platform::event_record> events() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    // Drops what setup steps reported, so a table case sees only the reports of the call under
    // test.
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.clear();
        events_.clear();
    }

    bool wait_for_state(dword state)
    {
        return wait_for([state](const std::vector<platform::service_status>& reports) {
            return !reports.empty() && reports.back().current_state == state;
        });
    }

    template <typename Predicate>
    bool wait_for(Predicate done)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waits at most ten seconds for done to hold over all reports so far; it returns false on
        // time-out, which tests turn into a failed ASSERT instead of a hang.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done(reports_); });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<platform::service_status> reports_;
    std::vector<platform::event_record> events_;
};

// Projects reports onto their states, for comparing whole sequences.
std::vector<dword> states(const std::vector<platform::service_status>& reports)
{
    std::vector<dword> result;
    for (const auto& report : reports) {
        result.push_back(report.current_state);
    }
    return result;
}

// Projects events onto their message text, which the platform record keeps in its second field.
std::vector<std::wstring> messages(const std::vector<platform::event_record>& events)
{
    std::vector<std::wstring> result;
    for (const auto& event : events) {
        result.push_back(event.second);
    }
    return result;
}

enum class sequence { start, stop, pause, resume, shutdown };

// One row of the direct-call table: which call to make, how its hook behaves, the expected states
// in order, and the exit codes and events expected; only the last report may carry nonzero exit
// codes.
struct sequence_case {
    const char* name;
    sequence which;
    outcome hook;
    std::vector<dword> states;
    dword final_exit_code;
    std::vector<std::wstring> events;
    // Defaults to zero; in the table only start_other sets it.
    dword final_specific_code = 0;
};

// Lets gtest name a failing row by its name instead of dumping its bytes.
void PrintTo(const sequence_case& c, std::ostream* os)
{
    *os << c.name;
}

class service_sequence : public ::testing::TestWithParam<sequence_case> {
};

TEST_P(service_sequence, reports_and_events_follow_the_hook)
{
    const sequence_case& c = GetParam();
    recorder record;
    test_service service(true);
    // Every call but Start needs a started service, and Continue a paused one; the setup reports
    // are then cleared so c.states covers only the call under test.
    if (c.which != sequence::start) {
        service.Start(0, nullptr);
        if (c.which == sequence::resume) {
            service.Pause();
        }
        record.clear();
    }
    switch (c.which) {
    case sequence::start:
        service.start = c.hook;
        service.Start(0, nullptr);
        break;
    case sequence::stop:
        service.stop = c.hook;
        service.Stop();
        break;
    case sequence::pause:
        service.pause = c.hook;
        service.Pause();
        break;
    case sequence::resume:
        service.resume = c.hook;
        service.Continue();
        break;
    case sequence::shutdown:
        service.shutdown = c.hook;
        service.Shutdown();
        break;
    }

    const auto reports = record.reports();
    EXPECT_EQ(states(reports), c.states);
    // Pending-state check points must rise across the run and settled states must report zero; for
    // example START_PENDING then RUNNING must show a check point above 0, then 0.
    dword previous_check_point = 0;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& report = reports[i];
        const bool pending = report.current_state == platform::service_start_pending ||
                             report.current_state == platform::service_stop_pending ||
                             report.current_state == platform::service_pause_pending ||
                             report.current_state == platform::service_continue_pending;
        if (pending) {
            EXPECT_GT(report.check_point, previous_check_point);
            previous_check_point = report.check_point;
        } else {
            EXPECT_EQ(report.check_point, 0u);
        }
        // A stop tells the SCM how long to wait for its next report.
        EXPECT_EQ(report.wait_hint, report.current_state == platform::service_stop_pending ? 5000u : 0u);
        EXPECT_EQ(report.service_type, platform::service_win32_own_process);
        // Every direct-call report here expects 7; the dispatcher tests, whose service keeps the
        // default false flag, expect 5.
        EXPECT_EQ(report.controls_accepted, 7u);
        const bool last = i + 1 == reports.size();
        // Exit codes may appear only on the final report: start_code ends STOPPED with
        // failure_code, start_other with the service-specific error plus start_failed, and every
        // other row with zeros.
        EXPECT_EQ(report.win32_exit_code, last ? c.final_exit_code : 0u);
        EXPECT_EQ(report.service_specific_exit_code, last ? c.final_specific_code : 0u);
    }
    const auto events = record.events();
    EXPECT_EQ(messages(events), c.events);
    // Every event must be an error whose source and first string are both the service name given
    // to the base.
    for (const auto& event : events) {
        EXPECT_EQ(event.type, platform::event_type::error);
        EXPECT_EQ(event.source, L"VELMO_SERVICE_NAME");
        EXPECT_EQ(event.first, L"VELMO_SERVICE_NAME");
    }
}

using platform::service_continue_pending;
using platform::service_pause_pending;
using platform::service_paused;
using platform::service_running;
using platform::service_start_pending;
using platform::service_stop_pending;
using platform::service_stopped;

// Every failed control except start returns to the state held before it: RUNNING after a failed
// stop, pause or shutdown, PAUSED after a failed resume. Thrown codes give "Service <call> failed
// w/err" with the code as eight hex digits, anything else a fixed sentence per call.
INSTANTIATE_TEST_SUITE_P(
    table, service_sequence,
    ::testing::Values(
        sequence_case{"start", sequence::start, outcome::returns, {service_start_pending, service_running}, 0, {}},
        sequence_case{"start_code", sequence::start, outcome::throws_code, {service_start_pending, service_stopped},
                      failure_code, {L"Service Start failed w/err 0x00000427"}},
        // A failure that is no system error code is the service's own.
        sequence_case{"start_other", sequence::start, outcome::throws_other,
                      {service_start_pending, service_stopped}, platform::error_service_specific_error,
                      {L"Service failed to start."}, test_service::start_failed},
        sequence_case{"stop", sequence::stop, outcome::returns, {service_stop_pending, service_stopped}, 0, {}},
        sequence_case{"stop_code", sequence::stop, outcome::throws_code, {service_stop_pending, service_running}, 0,
                      {L"Service Stop failed w/err 0x00000427"}},
        sequence_case{"stop_other", sequence::stop, outcome::throws_other, {service_stop_pending, service_running},
                      0, {L"Service failed to stop."}},
        sequence_case{"pause", sequence::pause, outcome::returns, {service_pause_pending, service_paused}, 0, {}},
        sequence_case{"pause_code", sequence::pause, outcome::throws_code, {service_pause_pending, service_running},
                      0, {L"Service Pause failed w/err 0x00000427"}},
        sequence_case{"pause_other", sequence::pause, outcome::throws_other,
                      {service_pause_pending, service_running}, 0, {L"Service failed to pause."}},
        sequence_case{"resume", sequence::resume, outcome::returns, {service_continue_pending, service_running}, 0,
                      {}},
        sequence_case{"resume_code", sequence::resume, outcome::throws_code,
                      {service_continue_pending, service_paused}, 0, {L"Service Continue failed w/err 0x00000427"}},
        sequence_case{"resume_other", sequence::resume, outcome::throws_other,
                      {service_continue_pending, service_paused}, 0, {L"Service failed to resume."}},
        // A shutdown takes the stop road.
        sequence_case{"shutdown", sequence::shutdown, outcome::returns, {service_stop_pending, service_stopped}, 0,
                      {}},
        sequence_case{"shutdown_code", sequence::shutdown, outcome::throws_code,
                      {service_stop_pending, service_running}, 0, {L"Service Shutdown failed w/err 0x00000427"}},
        sequence_case{"shutdown_other", sequence::shutdown, outcome::throws_other,
                      {service_stop_pending, service_running}, 0, {L"Service failed to shut down."}}),
    [](const ::testing::TestParamInfo<sequence_case>& info) { return std::string(info.param.name); });

// The check point counter runs on across RUNNING, so the stop's first report carries 2, not 1.
TEST(service_dispatcher, start_and_stop_report_check_points_one_zero_two_zero)
{
    recorder record;
    test_service service;
    orvi::test::dispatched_service host(service);
    ASSERT_TRUE(record.wait_for_state(service_running));

    // INTERROGATE succeeds while the unknown control, pause, continue and param-change get
    // call-not-implemented with the default flag; none of them adds a report.
    EXPECT_EQ(test_service::control_handler(platform::service_control_interrogate), platform::no_error);
    for (dword control : {dword{0x80}, platform::service_control_pause, platform::service_control_continue,
                          dword{6} /* PARAMCHANGE */}) {
        SCOPED_TRACE(control);
        EXPECT_EQ(test_service::control_handler(control), platform::error_call_not_implemented);
    }
    EXPECT_EQ(record.reports().size(), 2u) << "INTERROGATE and unhandled controls report nothing";

    EXPECT_EQ(test_service::control_handler(platform::service_control_stop), platform::no_error);
    EXPECT_TRUE(host.join());

    const auto reports = record.reports();
    ASSERT_EQ(states(reports), (std::vector<dword>{service_start_pending, service_running, service_stop_pending,
                                                   service_stopped}));
    // START_PENDING and STOP_PENDING carry check points 1 and 2, while RUNNING and STOPPED carry
    // 0.
    const std::vector<dword> check_points{1, 0, 2, 0};
    for (std::size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports[i].check_point, check_points[i]);
        EXPECT_EQ(reports[i].controls_accepted, 5u);
        EXPECT_EQ(reports[i].win32_exit_code, 0u);
        // Only the STOP_PENDING report carries the 5000 ms wait hint.
        EXPECT_EQ(reports[i].wait_hint, i == 2 ? 5000u : 0u);
    }
    EXPECT_TRUE(record.events().empty());
}

// The control callback answers at once; the stop runs on a thread of its
// own and reports progress until its hook is done. A stop that fails leaves
// a service that a later STOP still stops.
TEST(service_dispatcher, stop_runs_off_the_callback_with_rising_check_points)
{
    recorder record;
    test_service service;
    // A 20 ms interval makes the progress reporting fire several times while the hook is held.
    service.stop_progress_interval_ = std::chrono::milliseconds(20);
    // The stop fails once released, so the service must go back to RUNNING and a later STOP must
    // still work.
    service.stop = outcome::throws_code;
    orvi::test::dispatched_service host(service);
    ASSERT_TRUE(record.wait_for_state(service_running));

    // Holding OnStop keeps the stop in progress so that repeated STOP_PENDING reports can be seen.
    service.hold_stop();
    EXPECT_EQ(test_service::control_handler(platform::service_control_stop), platform::no_error);
    // Read right after the callback returns: the STOP_PENDING report must already be there, so the
    // handler reports before it answers.
    const auto answered = record.reports();
    ASSERT_GE(answered.size(), 3u);
    EXPECT_EQ(answered[2].current_state, service_stop_pending) << "reported before the answer";
    EXPECT_EQ(test_service::control_handler(platform::service_control_stop), platform::no_error)
        << "a second STOP while one runs";
    // Six reports means at least four STOP_PENDING after START_PENDING and RUNNING, all while the
    // hook is still blocked.
    ASSERT_TRUE(record.wait_for([](const std::vector<platform::service_status>& reports) {
        return reports.size() >= 6 && reports.back().current_state == service_stop_pending;
    })) << "the hook is still held: only STOP_PENDING reports may come";
    service.release();
    ASSERT_TRUE(record.wait_for_state(service_running)) << "a failed stop returns to the state before it";

    auto reports = record.reports();
    dword previous = 0;
    // Skips START_PENDING, RUNNING and the final RUNNING; every report in between must be
    // STOP_PENDING with the configured hint and a rising check point, including any caused by the
    // second STOP.
    for (std::size_t i = 2; i + 1 < reports.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports[i].current_state, service_stop_pending);
        EXPECT_EQ(reports[i].wait_hint, service.stop_wait_hint_);
        EXPECT_GT(reports[i].check_point, previous);
        previous = reports[i].check_point;
    }
    EXPECT_EQ(messages(record.events()), std::vector<std::wstring>{L"Service Stop failed w/err 0x00000427"});

    // With the hook now returning, the next STOP must stop the service and let the dispatcher
    // return.
    service.stop = outcome::returns;
    EXPECT_EQ(test_service::control_handler(platform::service_control_stop), platform::no_error);
    EXPECT_TRUE(host.join());
    EXPECT_EQ(record.reports().back().current_state, service_stopped);
}

// A stop that hangs stops showing progress after the limit.
TEST(service_dispatcher, progress_of_a_hanging_stop_is_bounded)
{
    recorder record;
    test_service service;
    service.stop_progress_interval_ = std::chrono::milliseconds(5);
    // With a 5 ms interval, 300 ms allows far more ticks than the limit of 3, yet only four
    // STOP_PENDING reports in all may appear before release.
    service.stop_progress_limit_ = 3;
    service.Start(0, nullptr);
    service.hold_stop();
    // Stop blocks in the held OnStop, so it runs on its own thread while the test samples the
    // reports.
    std::thread stopper([&] { service.Stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(states(record.reports()),
              (std::vector<dword>{service_start_pending, service_running, service_stop_pending,
                                  service_stop_pending, service_stop_pending, service_stop_pending}));
    service.release();
    stopper.join();
    EXPECT_EQ(record.reports().back().current_state, service_stopped);
}

TEST(service_dispatcher, sigterm_from_outside_is_the_stop_control)
{
    recorder record;
    test_service service;
    orvi::test::dispatched_service host(service);
    ASSERT_TRUE(record.wait_for_state(service_running));

    // Sends SIGTERM to the test process itself; the expected sequence is the same as for a STOP
    // control, and the dispatcher must return.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_TRUE(host.join());
    EXPECT_EQ(states(record.reports()), (std::vector<dword>{service_start_pending, service_running,
                                                            service_stop_pending, service_stopped}));
}

TEST(service_dispatcher, failed_start_ends_the_dispatcher)
{
    recorder record;
    test_service service;
    service.start = outcome::throws_code;
    orvi::test::dispatched_service host(service);
    EXPECT_TRUE(host.join());
    const auto reports = record.reports();
    ASSERT_EQ(states(reports), (std::vector<dword>{service_start_pending, service_stopped}));
    // A thrown dword becomes the win32 exit code, with no service-specific code.
    EXPECT_EQ(reports.back().win32_exit_code, failure_code);
    EXPECT_EQ(reports.back().service_specific_exit_code, 0u);
}

// Counts STOPPED reports; each run must report exactly one.
std::size_t stopped_reports(const std::vector<platform::service_status>& reports)
{
    std::size_t n = 0;
    for (const auto& report : reports) {
        n += report.current_state == service_stopped ? 1 : 0;
    }
    return n;
}

// The code failing work ends with; it is expected back as the service-specific exit code and as
// exit_status.
constexpr dword work_failure = 7;

// When the work ends: while running, normally with code 0, inside OnStart, during a held stop, or
// before a later STOP control.
enum class ending { running, regular, during_start, during_stop, before_stop };

struct end_case {
    const char* name;
    ending when;
    dword code; // that the work ends with
    std::vector<dword> states;
    dword exit_code;
    dword specific_code;
};

void PrintTo(const end_case& c, std::ostream* os)
{
    *os << c.name;
}

class service_work_end : public ::testing::TestWithParam<end_case> {
};

// Work that ends on its own stops the service: a failure with STOPPED and
// its service-specific code, a regular end by the stop road. A stop request
// keeps its sequence; either way there is exactly one STOPPED, and the
// dispatcher returns.
TEST_P(service_work_end, is_reported_once_with_its_code)
{
    const end_case& c = GetParam();
    recorder record;
    test_service service;
    // This must be set before the dispatcher starts the service, since OnStart reads it.
    if (c.when == ending::during_start) {
        service.ends_during_start = c.code;
    }
    orvi::test::dispatched_service host(service);
    // Waits until the start has settled, to RUNNING or, if the work has already failed, to
    // STOPPED.
    ASSERT_TRUE(record.wait_for([](const std::vector<platform::service_status>& reports) {
        return !reports.empty() && reports.back().current_state != service_start_pending;
    }));
    switch (c.when) {
    case ending::running:
    case ending::regular:
    case ending::before_stop:
        service.work_ended(c.code);
        break;
    case ending::during_start:
        break;
    case ending::during_stop:
        // The stop is held, so the failure arrives while STOP_PENDING; the expected row keeps the
        // stop's own sequence and zero exit codes.
        service.hold_stop();
        EXPECT_EQ(test_service::control_handler(platform::service_control_stop), platform::no_error);
        // Returns at once, though the stop waits.
        service.work_ended(c.code);
        service.release();
        break;
    }
    EXPECT_TRUE(host.join());
    // A STOP after the dispatcher has returned must still answer no_error and add no report;
    // stopped_reports checks that below.
    if (c.when == ending::before_stop) {
        EXPECT_EQ(test_service::control_handler(platform::service_control_stop), platform::no_error);
    }

    const auto reports = record.reports();
    EXPECT_EQ(states(reports), c.states);
    EXPECT_EQ(stopped_reports(reports), 1u);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().win32_exit_code, c.exit_code);
    EXPECT_EQ(reports.back().service_specific_exit_code, c.specific_code);
    EXPECT_EQ(reports.back().check_point, 0u);
    // exit_status must mirror the final service-specific code: work_failure after a reported
    // failure, 0 otherwise.
    EXPECT_EQ(service.exit_status(), static_cast<int>(c.specific_code));
    EXPECT_TRUE(record.events().empty());
}

// A failure reported as STOPPED carries the service-specific error with work_failure; a regular
// end or a failure during a stop ends with zeros.
INSTANTIATE_TEST_SUITE_P(
    table, service_work_end,
    ::testing::Values(
        end_case{"failure_while_running", ending::running, work_failure,
                 {service_start_pending, service_running, service_stopped}, platform::error_service_specific_error,
                 work_failure},
        end_case{"regular_end_takes_the_stop_road", ending::regular, 0,
                 {service_start_pending, service_running, service_stop_pending, service_stopped}, 0, 0},
        end_case{"failure_during_start_comes_after_running", ending::during_start, work_failure,
                 {service_start_pending, service_running, service_stopped}, platform::error_service_specific_error,
                 work_failure},
        end_case{"failure_during_a_stop_leaves_the_stop_its_report", ending::during_stop, work_failure,
                 {service_start_pending, service_running, service_stop_pending, service_stopped}, 0, 0},
        end_case{"stop_after_a_failure_reports_nothing", ending::before_stop, work_failure,
                 {service_start_pending, service_running, service_stopped}, platform::error_service_specific_error,
                 work_failure}),
    [](const ::testing::TestParamInfo<end_case>& info) { return std::string(info.param.name); });

// A stop request and a failure at the same moment: one of them is reported,
// whole, and nothing after it.
TEST(service_work_end, stop_request_and_failure_at_once_report_one_stopped)
{
    // Fifty rounds give the two threads many chances to interleave in either order.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        recorder record;
        test_service service;
        orvi::test::dispatched_service host(service);
        ASSERT_TRUE(record.wait_for_state(service_running));
        std::mutex mutex;
        std::condition_variable go;
        bool ready = false;
        // Both threads block on one flag so they start as close together as possible.
        const auto wait = [&] {
            std::unique_lock<std::mutex> lock(mutex);
            go.wait(lock, [&] { return ready; });
        };
        std::thread stopper([&] {
            wait();
            test_service::control_handler(platform::service_control_stop);
        });
        std::thread worker([&] {
            wait();
            service.work_ended(work_failure);
        });
        {
            std::lock_guard<std::mutex> lock(mutex);
            ready = true;
        }
        go.notify_all();
        stopper.join();
        worker.join();
        EXPECT_TRUE(host.join());

        const auto reports = record.reports();
        ASSERT_EQ(stopped_reports(reports), 1u) << states(reports).size();
        EXPECT_EQ(reports.back().current_state, service_stopped);
        // The last report shows which one won: a zero exit code means the stop won and its whole
        // sequence was reported; otherwise the failure won and no STOP_PENDING may appear.
        if (reports.back().win32_exit_code == 0) {
            EXPECT_EQ(states(reports), (std::vector<dword>{service_start_pending, service_running,
                                                           service_stop_pending, service_stopped}));
            EXPECT_EQ(service.exit_status(), 0);
        } else {
            EXPECT_EQ(states(reports),
                      (std::vector<dword>{service_start_pending, service_running, service_stopped}));
            EXPECT_EQ(reports.back().win32_exit_code, platform::error_service_specific_error);
            EXPECT_EQ(reports.back().service_specific_exit_code, work_failure);
            EXPECT_EQ(service.exit_status(), static_cast<int>(work_failure));
        }
    }
}

TEST(service_events, lost_silently_when_the_source_cannot_be_registered)
{
    recorder record;
    // With event source registration refused, the failed start must still report its states while
    // its event is dropped without any error.
    platform::refuse_event_sources(true);
    test_service service;
    service.start = outcome::throws_other;
    service.Start(0, nullptr);
    EXPECT_EQ(states(record.reports()), (std::vector<dword>{service_start_pending, service_stopped}));
    EXPECT_TRUE(record.events().empty());
}

TEST(service_events, failure_message_is_cut_to_259_characters)
{
    recorder record;
    test_service service;
    // The whole message, suffix included, is cut to 259 characters, so the 300-character text
    // comes out as 259 x's; a short text keeps " failed w/err " and the code as eight hex digits.
    service.log_error_event(std::wstring(300, L'x'), 5);
    service.log_error_event(L"Service Start", 5);
    const auto events = record.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].second, std::wstring(259, L'x'));
    EXPECT_EQ(events[1].second, L"Service Start failed w/err 0x00000005");
}

} // namespace
