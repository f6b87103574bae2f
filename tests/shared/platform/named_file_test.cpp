#include "shared/platform/named_file.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "shared/platform/data_folder.hpp"
#include "shared/platform/pinned_folder.hpp"
#include "shared/platform/posix/regular_file.hpp"
#include "tests/support/program_data.hpp"

namespace {

namespace fs = boost::filesystem;
using orvi::platform::file_read;
using errc = boost::system::errc::errc_t;
constexpr errc ok = boost::system::errc::success;

constexpr std::size_t limit = 4096;

class named_file : public orvi::test::program_data_test {
protected:
    // Made afresh for each case.
    fs::path folder() const { return program_data_.path() / "case"; }
    fs::path file() const { return folder() / "named.pem"; }
};

// The working folder for as long as it lives.
class working_folder {
public:
    explicit working_folder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
    ~working_folder() { fs::current_path(previous_); }
    working_folder(const working_folder&) = delete;
    working_folder& operator=(const working_folder&) = delete;

private:
    fs::path previous_;
};

// Only a regular file is read, whoever owns it, and never one that would
// block the reader, nor one reached through a link anywhere on its path; a
// file past the limit is not read at all.
TEST_F(named_file, reads_a_regular_file_of_bounded_size_and_refuses_anything_else)
{
    const auto target = program_data_.path() / "target.pem";
    orvi::test::write_file(target, "target");
    struct read_case {
        const char* name;
        std::function<fs::path()> prepare; // the path to read
        file_read outcome;
        std::string text;
        errc error; // set in ec; success: none
        bool relative; // read with folder() as the working folder
    };
    const auto written = [&](const std::string& text) {
        return [&, text] {
            orvi::test::write_file(file(), text);
            return file();
        };
    };
    // A folder "real" with the file in it, and a link "linked" to it.
    const auto through_link = [&] {
        fs::create_directory(folder() / "real");
        orvi::test::write_file(folder() / "real" / "named.pem", "real");
        fs::create_directory_symlink(folder() / "real", folder() / "linked");
        return folder() / "linked" / "named.pem";
    };
    const std::vector<read_case> cases = {
        {"regular file", written("pem"), file_read::read, "pem", ok, false},
        {"empty file", written(""), file_read::read, "", ok, false},
        {"at the limit", written(std::string(limit, 'x')), file_read::read, std::string(limit, 'x'), ok, false},
        {"past the limit", written(std::string(limit + 1, 'x')), file_read::failed, "", errc::file_too_large, false},
        {"another user's file",
         [&] {
             orvi::test::write_file(file(), "theirs");
             EXPECT_EQ(::chown(file().c_str(), 65534, 65534), 0);
             return file();
         },
         file_read::read, "theirs", ok, false},
        {"sparse 100 MB file",
         [&] {
             orvi::test::write_file(file(), "");
             EXPECT_EQ(::truncate(file().c_str(), 100 * 1024 * 1024), 0);
             return file();
         },
         file_read::failed, "", errc::file_too_large, false},
        {"missing", [&] { return file(); }, file_read::missing, "", ok, false},
        {"a file with another name elsewhere",
         [&] {
             orvi::test::write_file(folder() / "other.pem", "shared");
             fs::create_hard_link(folder() / "other.pem", file());
             return file();
         },
         file_read::refused, "", ok, false},
        {"missing folder", [&] { return folder() / "none" / "named.pem"; }, file_read::missing, "", ok, false},
        {"link to a regular file",
         [&] {
             fs::create_symlink(target, file());
             return file();
         },
         file_read::refused, "", ok, false},
        {"link in a parent folder", through_link, file_read::refused, "", ok, false},
        {"link to a parent folder, then ..",
         [&] {
             fs::create_directory(folder() / "sub");
             fs::create_directory_symlink("..", folder() / "sub" / "up");
             return folder() / "sub" / "up" / ".." / "target.pem";
         },
         file_read::refused, "", ok, false},
        {"link to the parent folder",
         [&] {
             fs::create_directory_symlink("..", folder() / "up");
             return folder() / "up" / "target.pem";
         },
         file_read::refused, "", ok, false},
        {"a folder's own .. and .", [&] { return folder() / "." / ".." / "target.pem"; }, file_read::read, "target",
         ok, false},
        {"link in a system folder", [] { return fs::path("/proc/self/status"); }, file_read::refused, "", ok,
         false},
        {"relative path", [&] {
             written("relative")();
             return fs::path("named.pem");
         },
         file_read::read, "relative", ok, true},
        {"relative path up", [] { return fs::path("../target.pem"); }, file_read::read, "target", ok, true},
        {"relative path through a link",
         [&] {
             through_link();
             return fs::path("linked/named.pem");
         },
         file_read::refused, "", ok, true},
        {"FIFO without a writer",
         [&] {
             EXPECT_EQ(::mkfifo(file().c_str(), 0600), 0);
             return file();
         },
         file_read::refused, "", ok, false},
        {"device", [] { return fs::path("/dev/zero"); }, file_read::refused, "", ok, false},
        {"device made in the folder",
         [&] {
             EXPECT_EQ(::mknod(file().c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
             return file();
         },
         file_read::refused, "", ok, false},
        {"folder",
         [&] {
             fs::create_directory(file());
             return file();
         },
         file_read::refused, "", ok, false},
        // A name that can only be a folder is never read as a file.
        {"a file, then a slash",
         [&] { return fs::path(written("pem")().string() + "/"); }, file_read::failed, "", errc::not_a_directory,
         false},
        {"a file, then .", [&] { return written("pem")() / "."; }, file_read::failed, "", errc::not_a_directory,
         false},
        {"a file, then ..", [&] { return written("pem")() / ".."; }, file_read::failed, "", errc::not_a_directory,
         false},
        {"a folder, then a slash", [&] { return fs::path(folder().string() + "/"); }, file_read::refused, "", ok,
         false},
        {"a folder, then ..", [&] { return folder() / ".."; }, file_read::refused, "", ok, false},
        {"missing, then a slash", [&] { return fs::path(file().string() + "/"); }, file_read::missing, "", ok,
         false},
        {"relative .", [] { return fs::path("."); }, file_read::refused, "", ok, true},
        {"relative file, then .",
         [&] {
             written("pem")();
             return fs::path("named.pem/.");
         },
         file_read::failed, "", errc::not_a_directory, true},
        {"/", [] { return fs::path("/"); }, file_read::refused, "", ok, false},
        {"empty", [] { return fs::path(); }, file_read::refused, "", ok, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        fs::create_directory(folder());
        const auto path = c.prepare();
        std::optional<working_folder> working;
        if (c.relative) {
            working.emplace(folder());
        }
        std::string text = "left over";
        boost::system::error_code ec;
        // Opening a FIFO for reading blocks until a writer comes, unless told not to.
        alarm(10);
        EXPECT_EQ(orvi::platform::read_named_file(path, text, ec, limit), c.outcome);
        alarm(0);
        EXPECT_EQ(text, c.text);
        if (c.error == ok) {
            EXPECT_FALSE(ec) << ec.message();
        } else {
            EXPECT_EQ(ec, c.error) << ec.message();
        }
    }
}

// A writer blocked opening the FIFO at path, in a thread of its own, until a
// reader opens it: the open returns then, even when the reader has closed it
// again at once. opened_by_a_reader() ends the wait with a signal.
class waiting_writer {
public:
    explicit waiting_writer(const fs::path& fifo)
    {
        struct sigaction interrupt {};
        interrupt.sa_handler = [](int) {};
        sigemptyset(&interrupt.sa_mask);
        // No SA_RESTART: the signal ends the blocked open with EINTR.
        EXPECT_EQ(::sigaction(SIGUSR1, &interrupt, &previous_), 0);
        thread_ = std::thread([this, fifo] {
            id_ = static_cast<pid_t>(::syscall(SYS_gettid));
            fd_ = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        });
        // Blocked in the open, so that a reader that comes now is seen.
        const auto blocked = [this] {
            const auto call = orvi::test::read_file("/proc/self/task/" + std::to_string(id_.load()) + "/syscall");
            return call.rfind(std::to_string(SYS_openat) + " ", 0) == 0;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((id_ == 0 || !blocked()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(id_ != 0 && blocked()) << "the writer never waited in its open";
    }
    ~waiting_writer()
    {
        opened_by_a_reader();
        ::sigaction(SIGUSR1, &previous_, nullptr);
    }
    waiting_writer(const waiting_writer&) = delete;
    waiting_writer& operator=(const waiting_writer&) = delete;

    // A reader has come: the wait ends with the FIFO open even though a
    // signal is pending, or only with the signal (EINTR) when none came.
    bool opened_by_a_reader()
    {
        if (thread_.joinable()) {
            ::pthread_kill(thread_.native_handle(), SIGUSR1);
            thread_.join();
            if (fd_ >= 0) {
                ::close(fd_);
            }
        }
        return fd_ >= 0;
    }

private:
    struct sigaction previous_ {};
    std::atomic<pid_t> id_{0};
    int fd_ = -1;
    std::thread thread_;
};

// Refusing what is not a regular file once it is open is too late: opening
// runs a device's open routine (a watchdog is armed, a serial line raised).
// A FIFO shows whether it was opened for reading: a writer waiting for a
// reader would be let through.
TEST_F(named_file, what_is_not_a_regular_file_is_never_opened_for_reading)
{
    fs::create_directory(folder());
    const auto fifo = file();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct reader {
        const char* name;
        std::function<bool()> refuses;
    };
    const std::vector<reader> readers = {
        {"a file a setting names",
         [&] {
             std::string text;
             boost::system::error_code ec;
             return orvi::platform::read_named_file(fifo, text, ec, limit) == file_read::refused;
         }},
        {"a file of the service's own",
         [&] {
             std::string text;
             boost::system::error_code ec;
             return orvi::platform::read_service_file(fifo, text, ec) == file_read::refused;
         }},
        {"a file in a pinned folder",
         [&] {
             std::string text;
             return orvi::platform::pinned_folder(folder(), fs::path()).read_text(fifo.filename(), limit, text) ==
                    orvi::platform::text_read::not_regular;
         }},
    };
    for (const auto& r : readers) {
        SCOPED_TRACE(r.name);
        waiting_writer writer(fifo);
        alarm(10);
        EXPECT_TRUE(r.refuses());
        alarm(0);
        EXPECT_FALSE(writer.opened_by_a_reader());
    }
}

// Without /proc the file open as a path cannot be opened again for reading:
// nothing is read, and the reason says so, rather than the file being opened
// by its name again.
TEST_F(named_file, without_proc_nothing_is_read_and_the_reason_says_so)
{
    ASSERT_EQ(::geteuid(), 0u) << "mounting needs root";
    orvi::test::write_file(file(), "pem");
    const pid_t child = ::fork();
    if (child == 0) {
        // A mount namespace of its own, where /proc is an empty folder.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
            ::_exit(2);
        }
        std::string text;
        boost::system::error_code ec;
        const auto outcome = orvi::platform::read_named_file(file(), text, ec, limit);
        const bool refused = outcome == file_read::failed && ec == orvi::platform::posix::proc_not_mounted();
        ::_exit(refused && text.empty() ? 0 : 1);
    }
    ASSERT_GT(child, 0) << "fork: " << std::strerror(errno);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no mount namespace with an empty /proc";
    EXPECT_NE(orvi::platform::posix::proc_not_mounted().message().find("/proc"), std::string::npos);
}

} // namespace
