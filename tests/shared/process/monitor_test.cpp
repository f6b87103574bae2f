#include "shared/process/monitor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "shared/leftovers/record.hpp"
#include "shared/platform/process_identity.hpp"
#include "tests/shared/process/recorded_lines.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_census.hpp"

namespace {

using namespace std::chrono_literals;
using orvi::test::recorded_lines;

const boost::filesystem::path child_program = ORVI_TEST_CHILD;

// A monitor that records the lines it is handed.
class recording_monitor : public orvi::process::monitor {
public:
    using orvi::process::monitor::monitor;
    ~recording_monitor() override { terminate(); }

    void on_stdout_line(const std::string& line) override
    {
        orvi::process::monitor::on_stdout_line(line);
        out.add(line);
    }
    void on_stderr_line(const std::string& line) override
    {
        orvi::process::monitor::on_stderr_line(line);
        err.add(line);
    }

    recorded_lines out;
    recorded_lines err;
};

std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> result;
    std::string word;
    for (const char c : text + " ") {
        if (c == ' ') {
            if (!word.empty()) {
                result.push_back(word);
            }
            word.clear();
        } else {
            word += c;
        }
    }
    return result;
}

// Every road must leave no process and no descriptor of ours behind.
class monitor_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        children_ = orvi::test::child_process_count();
        descriptors_ = orvi::test::open_descriptor_count();
    }
    void TearDown() override
    {
        EXPECT_EQ(orvi::test::child_process_count(), children_);
        EXPECT_EQ(orvi::test::open_descriptor_count(), descriptors_);
    }

    int children_ = 0;
    int descriptors_ = 0;
};

TEST_F(monitor_test, lines_as_the_child_wrote_them)
{
    struct row {
        std::string steps;
        std::vector<std::string> out;
        std::vector<std::string> err;
    };
    const std::string long_line(3 * 1024 * 1024, 'o');
    const std::string both_line(256 * 1024, 'o');
    const std::string both_err_line(256 * 1024, 'e');
    std::vector<std::string> many;
    for (int i = 1; i <= 2000; ++i) {
        many.push_back("line " + std::to_string(i));
    }
    const std::vector<row> rows = {
        {"", {}, {}},
        {"out one err two out three", {"one", "three"}, {"two"}},
        // CR LF, a stray CR, CR LF alone, two lines in one write.
        {"out-hex 610d0a out-hex 620d630a out-hex 0d0a out-hex 640a650a", {"a", "bc", "", "d", "e"}, {}},
        {"err-hex 0d0d0a err-hex 780d0d0a", {}, {"", "x"}},
        // A line split across writes waits for its line feed.
        {"out-hex 6162 sleep 100 out-hex 63 sleep 100 out-hex 640a", {"abcd"}, {}},
        {"out-bytes 3145728 out-hex 0a", {long_line}, {}},
        {"both-bytes 262144 out-hex 0a err-hex 0a", {both_line}, {both_err_line}},
        {"lines 2000", many, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.steps);
        auto steps = words(r.steps);
        for (const auto* end : {"out", "err"}) {
            steps.push_back(end);
            steps.push_back("END");
        }
        recording_monitor monitor(child_program, steps);
        ASSERT_TRUE(monitor.start());
        ASSERT_TRUE(monitor.out.wait_for("END"));
        ASSERT_TRUE(monitor.err.wait_for("END"));
        monitor.terminate();
        auto out = monitor.out.lines();
        auto err = monitor.err.lines();
        ASSERT_FALSE(out.empty());
        ASSERT_FALSE(err.empty());
        out.pop_back();
        err.pop_back();
        EXPECT_EQ(out, r.out);
        EXPECT_EQ(err, r.err);
    }
}

TEST_F(monitor_test, partial_line_at_exit_is_dropped)
{
    recording_monitor monitor(child_program, words("out-hex 454e440a7061727469616c err-hex 454e440a6e6f6c696e65"));
    ASSERT_TRUE(monitor.start());
    ASSERT_TRUE(monitor.out.wait_for("END"));
    ASSERT_TRUE(monitor.err.wait_for("END"));
    std::this_thread::sleep_for(300ms);
    monitor.terminate();
    EXPECT_EQ(monitor.out.lines(), std::vector<std::string>{"END"});
    EXPECT_EQ(monitor.err.lines(), std::vector<std::string>{"END"});
}

TEST_F(monitor_test, arguments_stay_whole_and_empty_ones_are_dropped)
{
    recording_monitor monitor(child_program, {"argv", "a b", "", "c\"d", "  ", "e\\", "\\\"f"});
    ASSERT_TRUE(monitor.start());
    ASSERT_TRUE(monitor.out.wait_for_count(5));
    std::this_thread::sleep_for(100ms);
    monitor.terminate();
    EXPECT_EQ(monitor.out.lines(), (std::vector<std::string>{"[a b]", "[c\"d]", "[  ]", "[e\\]", "[\\\"f]"}));
}

TEST_F(monitor_test, child_gets_no_input_and_no_descriptor_of_ours)
{
    // A descriptor that a careless start would hand down.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    {
        recording_monitor monitor(child_program, words("stdin - fds - out END"));
        ASSERT_TRUE(monitor.start());
        ASSERT_TRUE(monitor.out.wait_for("END"));
        monitor.terminate();
        EXPECT_EQ(monitor.out.lines(), (std::vector<std::string>{"stdin 0", "0", "1", "2", "END"}));
    }
    ::close(leaked);
}

TEST_F(monitor_test, child_leads_its_own_process_group)
{
    recording_monitor monitor(child_program, words("pgid - sleep 20000"));
    ASSERT_TRUE(monitor.start());
    ASSERT_TRUE(monitor.out.wait_for_count(1));
    const auto fields = words(monitor.out.lines().front());
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0], fields[1]);
    EXPECT_EQ(fields[0], fields[2]);
    EXPECT_NE(std::stoi(fields[1]), ::getpgid(0));
}

// The record of leftovers names the child, with its start time, from its
// start until it is ended.
TEST_F(monitor_test, the_record_holds_the_child_until_it_is_ended)
{
    auto& record = orvi::leftovers::record::instance();
    recording_monitor monitor(child_program, words("pgid - sleep 20000"));
    ASSERT_TRUE(monitor.start());
    ASSERT_TRUE(monitor.out.wait_for_count(1));
    const auto children = record.entries().children;
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(std::to_string(children[0].id), words(monitor.out.lines().front())[0]);
    EXPECT_EQ(orvi::platform::process_start_time(children[0].id), children[0].start_time);
    monitor.terminate();
    EXPECT_TRUE(record.entries().children.empty());
}

// A child whose record cannot be written (something that is no file holds
// the record's place) does not run on: start() fails and the child is ended
// and reaped at once.
TEST_F(monitor_test, a_child_the_record_cannot_take_is_ended_at_once)
{
    const auto folder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("orvi-%%%%-%%%%");
    const auto path = folder / "leftovers.txt";
    boost::filesystem::create_directories(path / "inside");
    auto& record = orvi::leftovers::record::instance();
    record.open(path);
    orvi::test::log_capture log;
    {
        recording_monitor monitor(child_program, words("pgid - sleep 20000"));
        EXPECT_FALSE(monitor.start());
        EXPECT_TRUE(record.entries().children.empty());
        EXPECT_TRUE(log.contains(boost::log::trivial::error,
                                 "[process_monitor] test_child: ended at once: it could not be recorded"));
    }
    record.close();
    boost::filesystem::remove_all(folder);
}

// Roads by which a child ends; none leaves a process, a zombie or a descriptor.
TEST_F(monitor_test, child_is_ended_and_reaped_on_every_road)
{
    struct row {
        std::string name;
        std::string executable;
        std::string steps;
        bool terminate_first; // terminate() before destruction
    };
    const std::vector<row> rows = {
        {"no output, exits", ORVI_TEST_CHILD, "pgid -", true},
        {"early exit", ORVI_TEST_CHILD, "pgid - exit 3", false},
        {"killed by a signal", ORVI_TEST_CHILD, "pgid - kill 9", false},
        {"still running", ORVI_TEST_CHILD, "pgid - sleep 60000", true},
        {"ignores SIGTERM", ORVI_TEST_CHILD, "pgid - ignore-term - sleep 60000", false},
        {"destroyed mid-stream", ORVI_TEST_CHILD, "pgid - lines 100000000", false},
        {"closed its streams", "/bin/sh", "-c echo_$$_$$;exec_>&-_2>&-;sleep_60", false},
        {"launcher and its program", "/bin/sh", "-c echo_$$_$$;sleep_60_&_wait", true},
        {"launcher ended, program left", "/bin/sh", "-c echo_$$_$$;(sleep_60_>/dev/null_2>&1&)", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto steps = words(r.steps);
        for (auto& step : steps) {
            for (auto& c : step) {
                c = c == '_' ? ' ' : c;
            }
        }
        int group = 0;
        const auto begin = std::chrono::steady_clock::now();
        {
            recording_monitor monitor(boost::filesystem::path(r.executable), steps);
            ASSERT_TRUE(monitor.start());
            ASSERT_TRUE(monitor.out.wait_for_count(1));
            group = std::stoi(words(monitor.out.lines().front()).front());
            if (r.name == "early exit" || r.name == "killed by a signal" || r.name == "launcher ended, program left") {
                // Reaped without terminate(): the monitor keeps running.
                for (int i = 0; i < 200 && orvi::test::process_exists(group); ++i) {
                    std::this_thread::sleep_for(20ms);
                }
                EXPECT_FALSE(orvi::test::process_exists(group));
            }
            if (r.name == "closed its streams") {
                // The reader stops after the end of both streams instead of spinning.
                std::this_thread::sleep_for(200ms);
                const std::clock_t before = std::clock();
                std::this_thread::sleep_for(500ms);
                EXPECT_LT(std::clock() - before, CLOCKS_PER_SEC / 5);
            }
            if (r.terminate_first) {
                monitor.terminate();
                EXPECT_FALSE(orvi::test::process_exists(group));
                monitor.terminate();
            }
        }
        // Well short of the children's minute: nothing waited for them to end.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 40s);
        EXPECT_FALSE(orvi::test::process_exists(group));
        // What the child left in its group is ended too (its new parent reaps it).
        for (int i = 0; i < 250 && orvi::test::process_group_alive(group); ++i) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_FALSE(orvi::test::process_group_alive(group));
    }
}

TEST_F(monitor_test, start_fails_when_the_program_cannot_run)
{
    const auto folder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("monitor %%%%");
    boost::filesystem::create_directories(folder);
    const auto plain_file = folder / "not a program";
    std::ofstream(plain_file.string()) << "text\n";
    struct row {
        std::string name;
        boost::filesystem::path executable;
        bool logged; // an error line names the launch failure
    };
    const std::vector<row> rows = {
        {"missing", folder / "missing", false},
        {"empty path", {}, false},
        {"folder", folder, true},
        {"not executable", plain_file, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        orvi::test::log_capture log;
        {
            recording_monitor monitor(r.executable, {"out", "x"});
            EXPECT_FALSE(monitor.start());
            EXPECT_FALSE(monitor.start());
            EXPECT_EQ(orvi::test::child_process_count(), children_);
            monitor.terminate();
        }
        EXPECT_EQ(log.contains_text("cannot start"), r.logged);
        EXPECT_EQ(orvi::test::child_process_count(), children_);
        EXPECT_EQ(orvi::test::open_descriptor_count(), descriptors_);
    }
    boost::filesystem::remove_all(folder);
}

TEST_F(monitor_test, second_start_launches_nothing)
{
    recording_monitor monitor(child_program, words("pgid - sleep 20000"));
    monitor.terminate();
    monitor.terminate();
    ASSERT_TRUE(monitor.start());
    ASSERT_TRUE(monitor.out.wait_for_count(1));
    EXPECT_EQ(orvi::test::child_process_count(), children_ + 1);
    EXPECT_TRUE(monitor.start());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(orvi::test::child_process_count(), children_ + 1);
    EXPECT_EQ(monitor.out.size(), 1u);
}

TEST_F(monitor_test, default_handlers_log_under_the_name)
{
    orvi::test::log_capture log;
    {
        orvi::process::monitor monitor(child_program, words("out hello err-hex 6f6f1b5b316d0a out END"));
        EXPECT_EQ(monitor.child_name(), "test_child");
        ASSERT_TRUE(monitor.start());
        for (int i = 0; i < 500 && !log.contains("[process_monitor] [test_child] END"); ++i) {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_TRUE(log.contains(boost::log::trivial::info, "[process_monitor] [test_child] hello"));
    // Control characters from the child are escaped.
    EXPECT_TRUE(log.contains(boost::log::trivial::error, "[process_monitor] [test_child] oo\\x1b[1m"));
    EXPECT_TRUE(log.contains(boost::log::trivial::trace, "[process_monitor] test_child: ~monitor"));
}

TEST(monitor, name_constructor_searches_path)
{
    orvi::process::monitor found(std::string("sh"), {});
    EXPECT_EQ(found.child_name(), "sh");
    EXPECT_TRUE(boost::filesystem::exists(found.executable_path()));
    orvi::process::monitor missing(std::string("no-such-program-here"), {});
    EXPECT_TRUE(missing.executable_path().empty());
    EXPECT_FALSE(missing.start());
}

TEST(monitor, strip_line_endings)
{
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"a\r\n", "a"}, {"a\rb", "ab"}, {"\r\n", ""}, {"\n\r\r", ""}, {"plain", "plain"},
    };
    for (const auto& [in, expected] : rows) {
        std::string line = in;
        orvi::process::monitor::strip_line_endings(line);
        EXPECT_EQ(line, expected);
    }
}

} // namespace
