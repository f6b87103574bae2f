/*
 * Tests for write_all and read_to_end on raw descriptors. The write test pushes just over 8 MiB
 * through a pipe while one thread drains it and another keeps signalling the writing thread, so
 * write_all has to carry on after EINTR and after partial writes. A second write test closes the
 * read end and checks the reported error. The read test refills a temporary file for each row and
 * checks that the limit counts the text already held.
 */
#include "shared/platform/posix/descriptor.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using orvi::platform::read_end;
using orvi::platform::read_to_end;
using orvi::platform::write_all;

// A pipe; an end still open at the end of the test is closed then.
struct pipe_ends {
    // Both ends stay at -1 if pipe fails, so the destructor and close skip them.
    pipe_ends()
    {
        int ends[2] = {-1, -1};
        EXPECT_EQ(::pipe(ends), 0);
        read = ends[0];
        write = ends[1];
    }
    ~pipe_ends()
    {
        close(read);
        close(write);
    }
    // Resets fd to -1 so that a later close, or the destructor, never closes the same number
    // twice.
    static void close(int& fd)
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    int read = -1;
    int write = -1;
};

std::string pattern(std::size_t size)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // The i / 4096 term shifts the letters at each 4096-byte boundary: i = 0 gives 'a', and i
        // = 4096 gives (28672 + 1) % 26 = 21, 'v'.
        text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    }
    return text;
}

// Does nothing, so SIGUSR1 only interrupts the blocked write and never ends the process.
void nothing(int) {}

// The writer blocks on the full pipe again and again; a signal that
// interrupts it there makes the write return early, with nothing written
// (EINTR) or with part of the bytes.
TEST(descriptor_write_all, goes_on_after_interruptions_and_partial_writes)
{
    struct sigaction quiet {};
    quiet.sa_handler = nothing;
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = 0; // no SA_RESTART: the write returns
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &before), 0);

    pipe_ends pipe;
    const std::string text = pattern(8 * 1024 * 1024 + 7);
    std::string got;
    std::thread reader([&] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(pipe.read, buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
    });
    std::atomic<bool> done{false};
    // Taken on the test's own thread, which is the one that calls write_all below.
    const pthread_t writer = ::pthread_self();
    std::thread interrupter([&] {
        while (!done) {
            ::pthread_kill(writer, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    const bool written = write_all(pipe.write, text.data(), text.size());
    // The interrupter stops first. Closing the write end then makes the reader's read return 0,
    // which ends its loop; without that close, reader.join would wait forever.
    done = true;
    interrupter.join();
    pipe_ends::close(pipe.write);
    reader.join();
    ::sigaction(SIGUSR1, &before, nullptr);

    EXPECT_TRUE(written);
    // The size is asserted first. Comparing with == keeps gtest from printing two 8 MiB strings on
    // a mismatch.
    ASSERT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text);
}

TEST(descriptor_write_all, fails_with_the_system_error_when_no_one_reads)
{
    // With SIGPIPE ignored, writing to a pipe that has no reader fails with EPIPE instead of
    // ending the process.
    const auto before = std::signal(SIGPIPE, SIG_IGN);
    pipe_ends pipe;
    pipe_ends::close(pipe.read);
    const std::string text = "line\n";
    // Cleared so that the EPIPE check below reflects this call only.
    errno = 0;
    EXPECT_FALSE(write_all(pipe.write, text.data(), text.size()));
    EXPECT_EQ(errno, EPIPE);
    std::signal(SIGPIPE, before);
}

// The limit counts the text held before and what is read, to the byte.
TEST(descriptor_read_to_end, stops_at_the_limit)
{
    struct row {
        std::string held;
        std::size_t limit;
        read_end expected;
    };
    const std::string content = pattern(70000); // more than one read's buffer
    // For example, held "abc" with a limit of 70003 fits exactly, and a limit of 70002 is one byte
    // short. "abcd" is already over a limit of 3 before anything is read.
    const std::vector<row> rows = {
        {"", content.size(), read_end::read},
        {"", content.size() - 1, read_end::too_large},
        {"abc", content.size() + 3, read_end::read},
        {"abc", content.size() + 2, read_end::too_large},
        {"abcd", 3, read_end::too_large},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "held " << r.held.size() << " limit " << r.limit);
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        const int fd = ::fileno(file);
        ASSERT_TRUE(write_all(fd, content.data(), content.size()));
        // write_all left the offset at the end of the file.
        ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
        std::string text = r.held;
        EXPECT_EQ(read_to_end(fd, text, r.limit), r.expected);
        if (r.expected == read_end::read) {
            EXPECT_TRUE(text == r.held + content);
        }
        std::fclose(file);
    }
}

} // namespace
