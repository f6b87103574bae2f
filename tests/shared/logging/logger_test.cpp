/*
 * Tests the process-wide Boost.Log set-up done by logger::initialize. It covers the line format on
 * file and console, a severity filter driven by the configuration, rotation by size and at
 * midnight, continuation of the file counter, retention, file and folder rights, bounded lines,
 * and a log folder that is missing, blocked or a link. Fixture tests run under the ProgramData of
 * program_data_test and start as the service does, configuration first. They read results back
 * from files matched by name after flushing the core. Tests that change the umask, the clock or
 * exit the process run in a child: EXPECT_EXIT, or this binary run again under faketime.
 */
#include "shared/logging/logger.hpp"
#include "shared/logging/line_sink.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/unlocked_frontend.hpp>
#include <boost/log/sources/logger.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/program_data.hpp"
#include "tests/support/text_lines.hpp"
#include "vpn_client/configuration/configuration.hpp"

namespace {

namespace fs = boost::filesystem;
using orvi::test::lines_of;
using orvi::logging::logger;
using velmo::configuration::configuration;

// Standard output goes to /dev/null while it lives.
class discarded_output {
public:
    discarded_output()
        : saved_(::dup(1))
    {
        // O_CLOEXEC keeps the extra descriptor out of any program exec'd meanwhile. It is closed
        // right after dup2 because descriptor 1 now refers to the same file.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 1);
        ::close(null);
    }
    // Puts the saved descriptor back on 1 and closes the copy, so only output written while the
    // object lived went to /dev/null.
    ~discarded_output()
    {
        ::dup2(saved_, 1);
        ::close(saved_);
    }
    // Copying is deleted because two destructors would both restore and close the same saved
    // descriptor.
    discarded_output(const discarded_output&) = delete;
    discarded_output& operator=(const discarded_output&) = delete;

private:
    // Duplicate of standard output made at construction, owned and closed by the destructor.
    int saved_;
};

// The message part of each line, after the severity field.
std::vector<std::string> messages_of(const std::string& text)
{
    std::vector<std::string> out;
    for (const auto& line : lines_of(text)) {
        // Each find starts two characters past the previous "] ", skipping the time, thread id and
        // severity fields. For "[t] [0x1] [info      ] [test] x", the third "] " ends the
        // severity, and substr(end + 2) gives "[test] x". When a field is missing, npos + 2 wraps
        // to 1 and the later finds give npos, so the line is kept whole.
        auto end = line.find("] ", line.find("] ", line.find("] ") + 2) + 2);
        out.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return out;
}

// The base class provides a temporary ProgramData in program_data_. logs() is the folder below its
// data directory where the log files are expected.
class logging_test : public orvi::test::program_data_test {
protected:
    fs::path logs() const { return program_data_.data_directory() / "Logs"; }

    // As the service does it: the configuration exists before logging is set up.
    static void start()
    {
        // The configuration is created first so its own start-up lines go through Boost.Log's
        // fallback output before any sink exists, as the format test checks on the console.
        configuration::instance();
        logger::initialize();
    }

    // Log files by their counter, once the lines held back are written.
    std::map<int, fs::path> files() const
    {
        // Records held in sink front ends reach the files only after a flush, so the listing comes
        // after it.
        boost::log::core::get()->flush();
        std::map<int, fs::path> out;
        // Only the exact name form counts. The counter group is the map key, so begin() is the
        // lowest counter and rbegin() the highest.
        static const std::regex name(R"(VPN_Client_\d{4}-\d{2}-\d{2}\.(\d+)\.log)");
        // Without ProgramData no Logs folder exists, and directory_iterator would throw on it, so
        // an empty map is returned instead.
        if (!fs::exists(logs())) {
            return out;
        }
        for (const auto& entry : fs::directory_iterator(logs())) {
            std::smatch m;
            const auto file_name = entry.path().filename().string();
            if (std::regex_match(file_name, m, name)) {
                out[std::stoi(m[1])] = entry.path();
            }
        }
        return out;
    }

    // The file with the highest counter: the one being written.
    std::string current_text() const
    {
        auto all = files();
        // An empty string when no log file exists, which lets a test poll for the first file to
        // appear.
        return all.empty() ? std::string() : orvi::test::read_file(all.rbegin()->second);
    }

    // Plants a one-line file with a chosen modification time, so a test sets both its name and how
    // old it looks.
    void seed(const std::string& file_name, std::time_t modified) const
    {
        orvi::test::write_file(logs() / file_name, "old\n");
        fs::last_write_time(logs() / file_name, modified);
    }

    // Writes records until the current file has been rotated once.
    void write_past_rotation_size()
    {
        {
            // The console is silenced only while the filler floods it; the later line still
            // reaches standard output.
            discarded_output discard;
            const std::string filler(1000, 'x');
            // i * 1000 counts filler bytes alone. Each line also carries its head, so more than
            // rotation_size + 4096 bytes are written, which is enough to force the rotation the
            // callers expect.
            for (unsigned long long i = 0; i * 1000 < logger::rotation_size + 4096; ++i) {
                BOOST_LOG_TRIVIAL(info) << "[test] " << filler;
            }
            // The flush happens inside the scope, so every filler line is written before standard
            // output is restored.
            boost::log::core::get()->flush();
        }
        // Logged after the rotation, so the newest file ends with a known message.
        BOOST_LOG_TRIVIAL(info) << "[test] after rotation";
    }
};

} // namespace

// log_directory is derived from ProgramData on each call. When set, it is the data directory's
// Logs. When empty or unset, it is an empty path, which disables the file sink.
TEST(logger_directory, follows_program_data)
{
    orvi::test::temporary_program_data program_data;
    EXPECT_EQ(logger::log_directory(), program_data.data_directory() / "Logs");
    ::setenv("ProgramData", "", 1);
    EXPECT_TRUE(logger::log_directory().empty());
    ::unsetenv("ProgramData");
    EXPECT_TRUE(logger::log_directory().empty());
}

// Matches every file line against the full head pattern and checks that the console ends with the
// same lines.
TEST_F(logging_test, file_and_console_lines_have_the_exact_format)
{
    ::testing::internal::CaptureStdout();
    start();
    // Trace is below the debug level announced at start, so this record must not appear.
    BOOST_LOG_TRIVIAL(trace) << "[test] dropped at debug";
    BOOST_LOG_TRIVIAL(debug) << "[test] debug line";
    BOOST_LOG_TRIVIAL(warning) << "[test] warning line";
    BOOST_LOG_TRIVIAL(fatal) << "[test] fatal line";
    const auto console = ::testing::internal::GetCapturedStdout();

    ASSERT_EQ(files().size(), 1u);
    const auto text = current_text();
    // Time with six fractional digits, thread id as 8 to 16 hex digits, severity padded to ten
    // characters, then the message.
    const std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\] \[0x[0-9a-f]{8,16}\] \[(.{10})\] (.*))");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"info      ", "[logger] severity level set to: debug"},
        {"debug     ", "[test] debug line"},
        {"warning   ", "[test] warning line"},
        {"fatal     ", "[test] fatal line"},
    };
    const auto file_lines = lines_of(text);
    ASSERT_EQ(file_lines.size(), expected.size()) << text;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(file_lines[i]);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(file_lines[i], m, line));
        EXPECT_EQ(m[1], expected[i].first);
        EXPECT_EQ(m[2], expected[i].second);
    }
    // Before the set-up the library's fallback output had the configuration's lines.
    auto console_lines = lines_of(console);
    // The console may start with extra lines, the configuration's from before the set-up, so only
    // its tail is compared with the file.
    ASSERT_GE(console_lines.size(), file_lines.size());
    EXPECT_TRUE(std::equal(file_lines.begin(), file_lines.end(), console_lines.end() - file_lines.size())) << console;
}

TEST_F(logging_test, level_follows_the_setting)
{
    start();
    auto& config = configuration::instance();
    struct step {
        std::string level;
        std::vector<std::string> written; // after the change, with one record of each severity
    };
    // The logger's line about a change is filtered by the level in force before the change. It
    // passes when going from debug to error, from debug to trace and from trace to fatal. It is
    // dropped going from error to debug and from fatal to warning. The rejected "Debug" (case
    // matters) gives a warning instead and leaves debug in force.
    const std::vector<step> steps = {
        {"error", {"[logger] severity level set to: error", "[test] error", "[test] fatal"}},
        // The line about the change does not pass the filter in force.
        {"debug", {"[test] debug", "[test] info", "[test] warning", "[test] error", "[test] fatal"}},
        {"Debug",
         {"[logger] ignoring invalid severity level: Debug", "[test] debug", "[test] info", "[test] warning",
          "[test] error", "[test] fatal"}},
        {"trace",
         {"[logger] severity level set to: trace", "[test] trace", "[test] debug", "[test] info", "[test] warning",
          "[test] error", "[test] fatal"}},
        {"fatal", {"[logger] severity level set to: fatal", "[test] fatal"}},
        {"warning", {"[test] warning", "[test] error", "[test] fatal"}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.level);
        // Messages already in the file are counted, so only those written in this step are
        // compared.
        const auto before = messages_of(current_text()).size();
        // set accepts "Debug" too: the configuration stores the text, and only the logger rejects
        // it.
        EXPECT_TRUE(config.set(configuration::log_severity_level, s.level));
        BOOST_LOG_TRIVIAL(trace) << "[test] trace";
        BOOST_LOG_TRIVIAL(debug) << "[test] debug";
        BOOST_LOG_TRIVIAL(info) << "[test] info";
        BOOST_LOG_TRIVIAL(warning) << "[test] warning";
        BOOST_LOG_TRIVIAL(error) << "[test] error";
        BOOST_LOG_TRIVIAL(fatal) << "[test] fatal";
        auto all = messages_of(current_text());
        // Leave out the configuration's own lines about the change.
        std::vector<std::string> written;
        // rfind with position 0 matches only at the start, so this is a prefix test.
        for (auto i = all.begin() + before; i != all.end(); ++i) {
            if (i->rfind("[configuration] ", 0) != 0) {
                written.push_back(*i);
            }
        }
        EXPECT_EQ(written, s.written);
    }
    // Unknown names give false. A known name also becomes the filter, which the next test relies
    // on.
    EXPECT_FALSE(logger::parse_severity_level("verbose"));
    EXPECT_TRUE(logger::parse_severity_level("info"));
}

// An invalid level in configuration.json at start installs no filter, so trace records and records
// without any severity pass.
TEST_F(logging_test, invalid_level_at_start_leaves_every_record_passing)
{
    orvi::test::write_file(program_data_.data_directory() / "configuration.json",
                           R"({"log":{"severity_level":"verbose"}})");
    start();
    BOOST_LOG_TRIVIAL(trace) << "[test] trace";
    // A plain source logger attaches no severity attribute, yet with no filter its record is still
    // written.
    boost::log::sources::logger plain;
    BOOST_LOG(plain) << "[test] no severity";
    EXPECT_EQ(messages_of(current_text()),
              (std::vector<std::string>{"[logger] ignoring invalid severity level: verbose", "[test] trace",
                                        "[test] no severity"}));
    // Once a level is in force, a record without a severity is dropped.
    EXPECT_TRUE(logger::parse_severity_level("trace"));
    // Dropped now that the filter needs a severity, so the trace line after it is the file's last.
    BOOST_LOG(plain) << "[test] dropped";
    BOOST_LOG_TRIVIAL(trace) << "[test] trace again";
    EXPECT_EQ(messages_of(current_text()).back(), "[test] trace again");
    // The setting keeps its text; only the filter changed.
    EXPECT_EQ(configuration::instance().get(configuration::log_severity_level), "verbose");
}

// Without ProgramData no Logs folder is made and no file is written, yet the console sink still
// works.
TEST_F(logging_test, without_program_data_only_the_console_is_written)
{
    ::unsetenv("ProgramData");
    ::testing::internal::CaptureStdout();
    start();
    BOOST_LOG_TRIVIAL(info) << "[test] console only";
    // Flushed before the capture ends, so the console line is in the captured text.
    boost::log::core::get()->flush();
    const auto console = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("] [info      ] [test] console only\n"), std::string::npos) << console;
    EXPECT_FALSE(fs::exists(logs()));
}

TEST_F(logging_test, failed_file_write_does_not_stop_the_logger)
{
    // A file where the folder should be: no log file can be opened.
    orvi::test::write_file(logs(), "not a folder");
    ::testing::internal::CaptureStdout();
    start();
    // Logs is a regular file, so opening a log file fails. The record must neither throw nor be
    // lost from the console.
    EXPECT_NO_THROW(BOOST_LOG_TRIVIAL(error) << "[test] still logged");
    const auto console = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("] [error     ] [test] still logged\n"), std::string::npos) << console;
}

// Holds the first line a thread other than the test's logs about the log
// folder inside the core, with every sink that takes it, until released or
// half a second has passed.
class gate_backend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
public:
    // The test thread's id is kept so that lines logged by the test itself are never held.
    explicit gate_backend(std::thread::id test_thread)
        : test_thread_(test_thread)
    {
    }

    // Called inside the core's push from any thread, possibly several at once with
    // concurrent_feeding, so the flags are guarded by the mutex. Only the first message containing
    // "cannot be made safe" from another thread is held. Later ones pass straight through. The
    // wait ends after 500 ms even without release, so a missing release cannot hang the logging
    // thread for good.
    void consume(const boost::log::record_view& record)
    {
        const auto message = boost::log::extract<std::string>("Message", record);
        if (std::this_thread::get_id() == test_thread_ || !message
            || message->find("cannot be made safe") == std::string::npos) {
            return;
        }
        std::unique_lock lock(mutex_);
        if (held_) {
            return;
        }
        // The hold is marked and announced before waiting, so wait_until_held returns while this
        // thread is still blocked inside the core.
        held_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::milliseconds(500), [this] { return released_; });
    }

    void wait_until_held()
    {
        std::unique_lock lock(mutex_);
        // No time limit: the test blocks until another thread is held.
        changed_.wait(lock, [this] { return held_; });
    }

    void release()
    {
        std::lock_guard lock(mutex_);
        // Ends the current hold early, and any later hold is skipped by held_ anyway.
        released_ = true;
        changed_.notify_all();
    }

private:
    const std::thread::id test_thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Set once; after it, matching lines pass without waiting.
    bool held_ = false;
    // Set by release; the waiting predicate checks it.
    bool released_ = false;
};

// The sink's own thread asks for the folder again and logs why it failed;
// the sink is replaced while that line is still in the core.
TEST_F(logging_test, a_sink_replaced_while_its_own_thread_logs_ends_cleanly)
{
    // With Logs a file, the sink's own thread fails to make the folder safe and logs why, and the
    // gate holds that line.
    orvi::test::write_file(logs(), "not a folder");
    const auto gate = boost::make_shared<gate_backend>(std::this_thread::get_id());
    const auto gate_sink = boost::make_shared<boost::log::sinks::unlocked_sink<gate_backend>>(gate);
    // Added before the logger starts, so it receives the first failure line.
    boost::log::core::get()->add_sink(gate_sink);
    discarded_output discard;
    start();
    // Once this returns, the sink's thread is blocked inside the core, and the second start
    // replaces its sink meanwhile.
    gate->wait_until_held();
    start();
    // The old thread then finishes its push after its sink was replaced. The test passes if this
    // ends without a crash or hang.
    gate->release();
    BOOST_LOG_TRIVIAL(error) << "[test] after the change";
    boost::log::core::get()->flush();
    boost::log::core::get()->remove_sink(gate_sink);
    // Kept to the end: the new sink's thread may still hold the gate in the
    // core, and the last hold let go inside Boost.Log is unseen by
    // ThreadSanitizer.
    static const auto* const kept = new boost::shared_ptr<boost::log::sinks::sink>(gate_sink);
    (void)kept;
}

TEST_F(logging_test, file_rotates_at_the_size_limit)
{
    start();
    write_past_rotation_size();
    const auto all = files();
    ASSERT_EQ(all.size(), 2u);
    const auto first = fs::file_size(all.begin()->second);
    // The rotated file stays within the limit and is filled to within 2000 bytes of it, about two
    // filler lines.
    EXPECT_LE(first, logger::rotation_size);
    EXPECT_GT(first, logger::rotation_size - 2000);
    // Counters are consecutive across a rotation.
    EXPECT_EQ(all.begin()->first + 1, all.rbegin()->first);
    EXPECT_EQ(messages_of(current_text()).back(), "[test] after rotation");
}

TEST_F(logging_test, every_file_after_the_first_begins_with_the_version)
{
    start();
    write_past_rotation_size();
    const auto all = files();
    ASSERT_EQ(all.size(), 2u);
    const auto first = messages_of(orvi::test::read_file(all.begin()->second));
    const auto second = messages_of(current_text());
    ASSERT_FALSE(first.empty());
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(first.front(), "[logger] severity level set to: debug");
    // A file opened by rotation starts with the version and the name of the file it continues. The
    // first file starts with the level line instead.
    EXPECT_EQ(second.front(), "[logger] VPN Client version " ORVI_VERSION " (continued from " +
                                  all.begin()->second.filename().string() + ")");
    EXPECT_EQ(second.back(), "[test] after rotation");
}

// Console and file get the same bounded line, with the message's length.
TEST_F(logging_test, a_line_never_exceeds_the_limit)
{
    ::testing::internal::CaptureStdout();
    start();
    const std::string long_message(100000, 'x');
    BOOST_LOG_TRIVIAL(info) << "[test] " << long_message;
    BOOST_LOG_TRIVIAL(info) << "[test] " << std::string(500, 'y');
    boost::log::core::get()->flush();
    const auto console = ::testing::internal::GetCapturedStdout();
    const auto text = current_text();
    const auto lines = lines_of(text);
    // Three lines: the level line, the cut line and the whole 500-byte one.
    ASSERT_EQ(lines.size(), 3u) << text.substr(0, 400);
    // The cut line plus its newline fills line_limit exactly. Its end gives the full message
    // length: 7 bytes of "[test] " plus 100000 is 100007.
    EXPECT_EQ(lines[1].size() + 1, orvi::logging::line_sink::line_limit);
    const std::string end = "x... <100007 bytes>";
    EXPECT_EQ(lines[1].substr(lines[1].size() - end.size()), end);
    EXPECT_EQ(messages_of(text)[2], "[test] " + std::string(500, 'y')) << "a shorter line is whole";
    // The console receives the same cut line.
    EXPECT_NE(console.find(lines[1] + "\n"), std::string::npos);
}

TEST_F(logging_test, log_files_are_private_under_umask_000)
{
    ::umask(0);
    start();
    write_past_rotation_size();
    // The file rotated away and the new one.
    const auto all = files();
    ASSERT_EQ(all.size(), 2u);
    for (const auto& [counter, path] : all) {
        SCOPED_TRACE(path.string());
        struct stat info {};
        // lstat does not follow a link, so a link in a file's place fails S_ISREG.
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // Even with umask 000, both the rotated file and the new one must have exactly owner read
        // and write, with no special bits.
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
}

TEST_F(logging_test, lines_of_many_threads_stay_whole_across_rotation)
{
    start();
    std::optional<discarded_output> discard(std::in_place);
    constexpr int threads = 4;
    // Four writers of rotation_size / 4000 + 200 lines each, about a kilobyte per line, pass
    // rotation_size by roughly 800 lines. That gives one rotation amid concurrent writes, and the
    // check below expects exactly two files.
    constexpr int per_thread = static_cast<int>(logger::rotation_size / 1000 / threads) + 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
            // Each writer uses its own letter, so a line that mixes letters or has the wrong
            // length shows interleaving.
            const std::string filler(990, static_cast<char>('a' + t));
            for (int i = 0; i < per_thread; ++i) {
                BOOST_LOG_TRIVIAL(info) << "[test] " << filler;
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    boost::log::core::get()->flush();
    // Standard output is restored before the checks so that failure messages are seen.
    discard.reset();
    const auto all = files();
    ASSERT_EQ(all.size(), 2u);
    // The head by pattern, the 990 letters of one writer by hand (a pattern
    // over 10 MiB of text is slow in a sanitizer build).
    const std::regex head(R"(\[[-0-9 :.]{26}\] \[0x[0-9a-f]+\] \[info      \] \[test\] )");
    int written = 0;
    for (const auto& [counter, path] : all) {
        SCOPED_TRACE(path.string());
        // Neither file may pass the limit, even with four writers racing across the rotation.
        EXPECT_LE(fs::file_size(path), logger::rotation_size);
        for (const auto& text : lines_of(orvi::test::read_file(path))) {
            // Lines without "[test] " are the logger's own and are skipped. 7 is the length of
            // "[test] ".
            const auto at = text.find("[test] ");
            if (at == std::string::npos) {
                continue;
            }
            const auto body = text.substr(at + 7);
            ASSERT_TRUE(std::regex_match(text.substr(0, at + 7), head)) << text.substr(0, 80);
            ASSERT_EQ(body.size(), 990u) << text.substr(0, 80);
            ASSERT_TRUE(body.front() >= 'a' && body.front() <= 'd' &&
                        body.find_first_not_of(body.front()) == std::string::npos)
                << text.substr(0, 80);
            ++written;
        }
    }
    // Every record reached a file whole, and exactly once, across both files.
    EXPECT_EQ(written, threads * per_thread);
}

TEST_F(logging_test, counter_continues_after_the_highest_file_found)
{
    // Counters 7 and 12 with older times. other.log is the newest but has no log file name, so the
    // new counter is 13, one past the highest found.
    seed("VPN_Client_2020-01-01.7.log", std::time(nullptr) - 3600);
    seed("VPN_Client_2020-01-02.12.log", std::time(nullptr) - 1800);
    seed("other.log", std::time(nullptr));
    start();
    const auto all = files();
    ASSERT_EQ(all.rbegin()->first, 13);
    // The new file starts with the level line, so starting the process writes no continuation
    // header.
    EXPECT_EQ(messages_of(current_text()).front(), "[logger] severity level set to: debug");
    // Files found at start are left as they are.
    EXPECT_EQ(orvi::test::read_file(all.at(7)), "old\n");
}

TEST_F(logging_test, only_log_file_names_count)
{
    // Each would set the counter past 9 if it were taken for a log file.
    const char* const others[] = {
        "VPN_Client_2020-01-01.9.log.bak", "VPN_Client_2020-01-01.9.LOG",  "VPN_Client_2020-1-01.9.log",
        "VPN_Client_20201-01-01.9.log",    "VPN_Client_2020-01-011.9.log", "VPN_Client_2020-01-01.log",
        "VPN_Client_2020-01-01..log",      "VPN_Client_2020-01-01.9x.log", "VPN_Client_2020-01-01.-9.log",
        "VPN_Client_2020_01_01.9.log",     "vpn_client_2020-01-01.9.log",  "XVPN_Client_2020-01-01.9.log",
        "VPN_Client_2020-01-01.9.logx",    "VPN_Client_abcd-01-01.9.log",
    };
    const auto now = std::time(nullptr);
    for (const char* name : others) {
        seed(name, now - 3600);
    }
    // Leading zeros are read as a number: 0003 is counter 3, so the new file gets 4.
    seed("VPN_Client_2020-01-01.0003.log", now - 1800);
    start();
    const auto all = files();
    // Only the 0003 file and the new one match the strict pattern of files().
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all.rbegin()->first, 4);
    for (const char* name : others) {
        // None of the near-miss names is removed or taken.
        EXPECT_TRUE(fs::exists(logs() / name)) << name;
    }
}

TEST_F(logging_test, collector_keeps_at_most_the_newest_files)
{
    const auto now = std::time(nullptr);
    // Counters 0 to 39, each a minute newer than the last, all within the past day.
    for (int i = 0; i < 40; ++i) {
        seed("VPN_Client_2020-01-01." + std::to_string(i) + ".log", now - 86400 + i * 60);
    }
    seed("unrelated.txt", now - 2 * 86400);
    start();
    write_past_rotation_size();
    const auto all = files();
    // The collected files and the one being written.
    EXPECT_EQ(all.size(), logger::max_files + 1);
    // The oldest went first; the file rotated away and the new one stay.
    EXPECT_EQ(all.begin()->first, 10);
    EXPECT_TRUE(all.count(40));
    EXPECT_EQ(all.rbegin()->first, 41);
    // A file without a log file name is never collected, however old.
    EXPECT_TRUE(fs::exists(logs() / "unrelated.txt"));
}

// Run by midnight_starts_a_new_file under faketime, in a process of its own.
TEST_F(logging_test, midnight_child)
{
    // Set only by the parent's command. It carries the parent's ProgramData path, so both
    // processes use the same Logs folder.
    const char* role = std::getenv("ORVI_LOGGER_CHILD_LOGS");
    if (role == nullptr) {
        GTEST_SKIP() << "runs only as the child of midnight_starts_a_new_file";
    }
    ::setenv("ProgramData", role, 1);
    start();
    BOOST_LOG_TRIVIAL(info) << "[test] before midnight";
    // Both clocks run ten times faster under faketime.
    const auto start = std::chrono::steady_clock::now();
    // Polls local time until the hour reads 0. The 120 s bound is read on the sped-up steady
    // clock, so the child cannot run forever.
    for (;;) {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        if (local.tm_hour == 0 || std::chrono::steady_clock::now() - start > std::chrono::seconds(120)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Written after the date change, so it must land in a second file.
    BOOST_LOG_TRIVIAL(info) << "[test] after midnight";
}

TEST_F(logging_test, midnight_starts_a_new_file)
{
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
    // clang's AddressSanitizer reads the clock inside its allocator before
    // libfaketime is ready, and libfaketime allocates to get ready: the child
    // deadlocks. The release run of the test suite covers this test.
    GTEST_SKIP() << "libfaketime cannot run under clang's AddressSanitizer";
#endif
#endif
    // Runs this binary again, filtered to midnight_child, under faketime starting 15 s before
    // midnight at ten times speed. Its output is discarded and only the exit code is checked.
    const auto self = fs::read_symlink("/proc/self/exe");
    const auto command = "ORVI_LOGGER_CHILD_LOGS='" + program_data_.path().string()
                         + "' ASAN_OPTIONS=verify_asan_link_order=0 faketime -f '@2026-12-14 23:59:45 x10' '"
                         + self.string() + "' --gtest_filter=logging_test.midnight_child >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto all = files();
    ASSERT_EQ(all.size(), 2u);
    // Counter 0 on the first day and 1 on the next, so the date in a name follows the local date
    // when the file opened.
    EXPECT_EQ(all.begin()->second.filename(), "VPN_Client_2026-12-14.0.log");
    EXPECT_EQ(all.rbegin()->second.filename(), "VPN_Client_2026-12-15.1.log");
    EXPECT_EQ(messages_of(orvi::test::read_file(all.begin()->second)).back(), "[test] before midnight");
    // The file opened at midnight starts with the continuation header naming the previous file.
    EXPECT_EQ(messages_of(orvi::test::read_file(all.rbegin()->second)),
              (std::vector<std::string>{
                  "[logger] VPN Client version " ORVI_VERSION " (continued from VPN_Client_2026-12-14.0.log)",
                  "[test] after midnight"}));
}

TEST_F(logging_test, log_folder_is_made_safe_before_the_first_file)
{
    struct folder_case {
        const char* name;
        bool loose_before; // Logs exists, writable by everyone
    };
    const std::vector<folder_case> cases = {{"made under umask 000", false}, {"tightened", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the tree the logger creates under ProgramData, so each case starts from scratch.
        fs::remove_all(program_data_.path() / "ORVI");
        if (c.loose_before) {
            fs::create_directories(logs());
            ASSERT_EQ(::chmod(logs().c_str(), 0777), 0);
        }
        // Runs as an EXPECT_EXIT child because the umask and the logger set-up are process-wide.
        // The child reports its result only through its exit code.
        auto run = [&] {
            ::umask(0);
            orvi::test::log_capture log;
            discarded_output discard;
            start();
            BOOST_LOG_TRIVIAL(info) << "[test] written";
            bool ok = files().size() == 1 && current_text().find("[test] written") != std::string::npos;
            // Every folder from ORVI down to Logs must end as 0700 despite umask 000, read with
            // lstat so that a link never passes.
            for (const auto& folder : {program_data_.path() / "ORVI", program_data_.data_directory(), logs()}) {
                struct stat info {};
                ok = ok && ::lstat(folder.c_str(), &info) == 0 && (info.st_mode & 07777) == 0700;
            }
            // The tightening warning must appear exactly when Logs existed with 0777 before the
            // start.
            ok = ok && log.contains(boost::log::trivial::warning,
                                    "[logger] folder '" + logs().string()
                                        + "' could be changed by others; its rights were tightened")
                           == c.loose_before;
            std::exit(ok ? 0 : 1);
        };
        EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
    }
}

// A log folder that cannot be taken at the start (a link in its place) is
// taken once it can be, at a later line: its file then counts the lines
// missed. Until then nothing is written where the link points.
TEST_F(logging_test, a_log_folder_not_taken_at_the_start_is_taken_once_it_can_be)
{
    const auto elsewhere = program_data_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(program_data_.data_directory());
    // Logs is a directory link to another folder, and the logger must refuse to write through it.
    fs::create_directory_symlink(elsewhere, logs());
    orvi::test::log_capture log;
    discarded_output discard;
    start();
    EXPECT_TRUE(log.contains_text("[logger] folder '" + logs().string() + "' cannot be made safe"));
    BOOST_LOG_TRIVIAL(warning) << "[test] while there is a link";
    boost::log::core::get()->flush();
    // Nothing reached the folder the link points to.
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // With the link gone, the logger can create a real folder at a later line.
    fs::remove(logs());
    int logged = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Logs a warning every 20 ms until a file appears, for up to 60 s. The number of missed lines
    // varies, so it is matched by pattern.
    while (current_text().empty() && std::chrono::steady_clock::now() < deadline) {
        BOOST_LOG_TRIVIAL(warning) << "[test] line " << logged++;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto messages = messages_of(current_text());
    ASSERT_FALSE(messages.empty()) << "no log file after 60 s";
    const std::regex count(R"(\[logger\] \d+ lines? not written to a log file: none could be opened)");
    EXPECT_TRUE(std::regex_match(messages.front(), count)) << messages.front();
    // symlink_status shows that Logs is now a real directory, not a link.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(logs())));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(logging_test, invalid_level_is_logged_escaped)
{
    start();
    orvi::test::log_capture log;
    // The CR and LF in the rejected name appear as \r\n in the warning, so the text cannot start a
    // forged fatal line.
    EXPECT_FALSE(logger::parse_severity_level("debug\r\n[fatal] forged"));
    EXPECT_TRUE(log.contains(boost::log::trivial::warning,
                             "[logger] ignoring invalid severity level: debug\\r\\n[fatal] forged"));
}
