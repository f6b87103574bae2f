#include "shared/platform/service_host.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace {

namespace fs = boost::filesystem;
namespace platform = orvi::platform;

// A supervisor's notification socket, named by NOTIFY_SOCKET while it lives.
class notify_socket {
public:
    notify_socket()
        : path_(fs::temp_directory_path() / fs::unique_path("notify-%%%%-%%%%"))
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    }

    ~notify_socket()
    {
        ::unsetenv("NOTIFY_SOCKET");
        ::close(fd_);
        boost::system::error_code ignored;
        fs::remove(path_, ignored);
    }

    bool bound() const { return bound_; }

    std::vector<std::string> received()
    {
        std::vector<std::string> messages;
        char buffer[512];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n < 0) {
                return messages;
            }
            messages.emplace_back(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    fs::path path_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST(service_host, status_reports_reach_a_supervisor_socket)
{
    notify_socket supervisor;
    ASSERT_TRUE(supervisor.bound());
    for (platform::dword state : {platform::service_start_pending, platform::service_paused,
                                  platform::service_running, platform::service_stop_pending,
                                  platform::service_stopped}) {
        platform::service_status status;
        status.current_state = state;
        platform::set_service_status(nullptr, status);
    }
    EXPECT_EQ(supervisor.received(),
              (std::vector<std::string>{"STATUS=starting", "READY=1\nSTATUS=running", "STOPPING=1\nSTATUS=stopping",
                                        "STATUS=stopped"}));
}

TEST(service_host, reports_without_a_supervisor_only_reach_the_observer)
{
    ::unsetenv("NOTIFY_SOCKET");
    std::vector<platform::dword> seen;
    platform::observe_service_status([&](const platform::service_status& status) {
        seen.push_back(status.current_state);
    });
    platform::service_status status;
    status.current_state = platform::service_running;
    EXPECT_TRUE(platform::set_service_status(nullptr, status));
    platform::observe_service_status(nullptr);
    EXPECT_TRUE(platform::set_service_status(nullptr, status));
    EXPECT_EQ(seen, (std::vector<platform::dword>{platform::service_running}));
}

} // namespace

namespace {

// A control callback that throws on the first STOP and reports STOPPED on the
// next. Set on the service-main thread, read on the thread that runs controls.
std::atomic<platform::service_status_handle> throwing_handle{nullptr};
std::atomic<int> stop_controls{0};

platform::dword throwing_control(platform::dword)
{
    if (++stop_controls == 1) {
        throw std::runtime_error("control\nfailed");
    }
    platform::service_status stopped;
    stopped.current_state = platform::service_stopped;
    platform::set_service_status(throwing_handle.load(), stopped);
    return platform::no_error;
}

// Sends SIGTERM until the control callback has run this often, or 30 s.
// Each is sent once the one before has been handled (signals that arrive
// together may be taken as one), and again after a second without it:
// ThreadSanitizer's deferred signal delivery can lose one. A signal too many
// changes nothing: the host hears none once the service has stopped.
void signal_until_controls(int count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stop_controls.load() < count && std::chrono::steady_clock::now() < deadline) {
        ::kill(::getpid(), SIGTERM);
        const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (stop_controls.load() < count && std::chrono::steady_clock::now() < again) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

void throwing_main(platform::dword, wchar_t**)
{
    throwing_handle = platform::register_service_control_handler(L"test", &throwing_control);
    signal_until_controls(1);
    signal_until_controls(2);
}

} // namespace

TEST(service_host, a_throwing_control_callback_is_logged_and_the_host_goes_on)
{
    orvi::test::log_capture log;
    EXPECT_TRUE(platform::run_service_dispatcher(L"test", &throwing_main));
    EXPECT_EQ(stop_controls, 2);
    EXPECT_TRUE(log.contains(boost::log::trivial::error, "[service] dispatcher: control\\nfailed"));
}
