#include "shared/process/command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/support/text_lines.hpp"

namespace {

using orvi::process::run_command;

const std::string child = std::string("\"") + ORVI_TEST_CHILD + "\"";

TEST(run_command, exit_codes_and_captured_streams)
{
    struct row {
        std::string steps;
        int exit_code;
        std::string out;
        std::string err;
    };
    const std::vector<row> rows = {
        {"", 0, "", ""},
        {"exit 3", 3, "", ""},
        {"exit 255", 255, "", ""},
        {"out hello err oops exit 1", 1, "hello\n", "oops\n"},
        {"err first out second err third", 0, "second\n", "first\nthird\n"},
        {"out-hex 0d0a00ff80c3a90d0a err-hex 0a0d0d0a", 0, std::string("\r\n\0\xff\x80\xc3\xa9\r\n", 9), "\n\r\r\n"},
        {"kill 9", 137, "", ""},
        {"out before kill 15 out after", 143, "before\n", ""},
        {"stdin -", 0, "stdin 0\n", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.steps);
        const auto result = run_command(child + " " + r.steps);
        EXPECT_EQ(result.exit_code, r.exit_code);
        EXPECT_EQ(result.std_out, r.out);
        EXPECT_EQ(result.std_err, r.err);
    }
}

// Far beyond a pipe's buffer on both streams: the two reads run side by side.
TEST(run_command, large_output_on_both_streams)
{
    const std::size_t size = 1 << 20;
    for (const std::string steps : {"both-bytes 1048576", "out-bytes 1048576 err-bytes 1048576",
                                    "err-bytes 1048576 out-bytes 1048576"}) {
        SCOPED_TRACE(steps);
        const auto result = run_command(child + " " + steps + " exit 4");
        EXPECT_EQ(result.exit_code, 4);
        EXPECT_EQ(result.std_out, std::string(size, 'o'));
        EXPECT_EQ(result.std_err, std::string(size, 'e'));
    }
}

TEST(run_command, arguments_are_passed_without_a_shell)
{
    struct row {
        std::string arguments;
        std::string out;
    };
    const std::vector<row> rows = {
        {"a b", "[a]\n[b]\n"},
        {"\"a b\" \"\"", "[a b]\n[]\n"},
        {"\\\"q\\\" a\\\\b", "[\"q\"]\n[a\\\\b]\n"},
        {"$HOME `id` $(id) * ; echo x", "[$HOME]\n[`id`]\n[$(id)]\n[*]\n[;]\n[echo]\n[x]\n"},
        {"a\"b c\"d", "[ab cd]\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.arguments);
        const auto result = run_command(child + " argv " + r.arguments);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.std_out, r.out);
    }

    // A command line meant for a shell reaches the program as plain words.
    const auto echo = run_command("echo hi && exit 3 > /dev/null");
    EXPECT_EQ(echo.exit_code, 0);
    EXPECT_EQ(echo.std_out, "hi && exit 3 > /dev/null\n");
}

TEST(run_command, programs_that_cannot_start)
{
    const auto directory = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path();
    boost::filesystem::create_directories(directory);
    const auto plain_file = directory / "not-executable";
    boost::filesystem::ofstream(plain_file) << "#!/bin/sh\necho no\n";

    struct row {
        std::string command;
        int error;
    };
    const std::vector<row> rows = {
        {"orvi-no-such-program-7d1f arg", ENOENT},
        {"cd /", ENOENT},
        {"", ENOENT},
        {"\"\" x", ENOENT},
        {"/nonexistent/program", ENOENT},
        {plain_file.string(), EACCES},
        {directory.string(), EACCES},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.command);
        try {
            run_command(r.command);
            ADD_FAILURE() << "started";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), r.error);
            EXPECT_EQ(std::string(e.what()), " CreateProcess failed: " + e.code().message());
        }
    }
    boost::filesystem::remove_all(directory);
}

TEST(run_command, finds_programs_on_path_and_in_quoted_paths)
{
    const boost::filesystem::path original = ORVI_TEST_CHILD;
    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path != nullptr ? old_path : "";
    ASSERT_EQ(::setenv("PATH", ("/nonexistent:" + original.parent_path().string() + ":" + saved).c_str(), 1), 0);
    const auto found = run_command(original.filename().string() + " out found");
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(found.std_out, "found\n");

    const auto directory = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("orvi %%%% dir");
    boost::filesystem::create_directories(directory);
    const auto copy = directory / "test child";
    boost::filesystem::copy_file(original, copy);
    const auto spaced = run_command("\"" + copy.string() + "\" out spaced");
    EXPECT_EQ(spaced.exit_code, 0);
    EXPECT_EQ(spaced.std_out, "spaced\n");
    boost::filesystem::remove_all(directory);
}

// Descriptors opened without close-on-exec stay with us.
TEST(run_command, child_inherits_only_standard_streams)
{
    const int file = ::open(ORVI_TEST_CHILD, O_RDONLY);
    ASSERT_GE(file, 3);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);

    const auto result = run_command(child + " fds -");
    EXPECT_EQ(result.exit_code, 0);
    const auto descriptors = orvi::test::lines_of(result.std_out);
    EXPECT_EQ(std::set<std::string>(descriptors.begin(), descriptors.end()), (std::set<std::string>{"0", "1", "2"}))
        << result.std_out;

    ::close(file);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

// Its own group and session: no terminal of ours to ask a person on.
TEST(run_command, child_leads_its_own_process_group_and_session)
{
    const auto result = run_command(child + " pgid -");
    std::istringstream in(result.std_out);
    int pid = 0;
    int group = 0;
    int session = 0;
    in >> pid >> group >> session;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(group, pid);
    EXPECT_EQ(session, pid);
    EXPECT_NE(group, static_cast<int>(::getpgrp()));
}

// Each call owns its child and pipes: a short call ends while a long one runs.
// The slow child starts while the quick one runs and waits for the test, so
// a quick call that waited for it would not end at all.
TEST(run_command, concurrent_calls_do_not_wait_for_each_other)
{
    namespace fs = boost::filesystem;
    const auto directory = fs::temp_directory_path() / fs::unique_path("orvi-%%%%-%%%%");
    fs::create_directories(directory);
    const auto quick_up = (directory / "quick-up").string();
    const auto slow_up = (directory / "slow-up").string();
    const auto go = (directory / "go").string();
    auto quick = std::async(std::launch::async, [&] {
        return run_command(child + " touch " + quick_up + " wait-for " + slow_up + " out quick err done");
    });
    auto slow = std::async(std::launch::async, [&] {
        for (int i = 0; i < 6000 && !fs::exists(quick_up); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return run_command(child + " touch " + slow_up + " wait-for " + go + " out slow");
    });

    const bool quick_ended = quick.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(quick_ended) << "the quick call waits for the slow one";
    EXPECT_TRUE(fs::exists(slow_up));
    EXPECT_NE(slow.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    std::ofstream(go).close();
    const auto result = quick.get();
    EXPECT_EQ(result.std_out, "quick\n");
    EXPECT_EQ(result.std_err, "done\n");
    EXPECT_EQ(slow.get().std_out, "slow\n");
    fs::remove_all(directory);
}

} // namespace
