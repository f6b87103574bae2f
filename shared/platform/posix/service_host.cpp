/*
 * Emulates the Windows service dispatcher on POSIX. run starts the service's main function on its
 * own thread and runs an asio loop on the caller's thread until the service reports
 * service_stopped. SIGINT or SIGTERM becomes a stop control, which is held as pending when it
 * comes before register_service_control_handler. set_service_status passes each report to
 * observers, to an sd_notify supervisor and to the host. All of the host's flags are guarded by
 * one mutex.
 */
#include "shared/platform/service_host.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/log/trivial.hpp>

#include "shared/logging/escaped.hpp"

#include "shared/platform/service_host_observer.hpp"

namespace orvi::platform {

namespace {

// Stands in for the service control manager: SIGTERM and SIGINT from
// outside become the STOP control, delivered on the dispatcher's thread.
// Its signal set lives as long as the process, so a signal raised after
// the service's own handlers are gone still ends in the STOP road.
class host {
public:
    host()
        : signals_(context_, SIGINT, SIGTERM)
    {
    }

    bool run(const wchar_t* name, service_main_function service_main)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Only one dispatcher may run at a time; a second concurrent call fails with errno
            // EBUSY.
            if (running_) {
                errno = EBUSY;
                return false;
            }
            running_ = true;
            stopped_ = false;
        }
        // Lets the context run again after an earlier run was ended by stop().
        context_.restart();
        wait_for_signal();

        // The service gets argc 1 and argv {name, null}, and a null name becomes an empty string.
        // The string lives inside the lambda, so argv stays valid for the whole call.
        std::wstring argument = name != nullptr ? name : L"";
        std::thread main_thread([service_main, argument]() mutable {
            std::vector<wchar_t*> argv{argument.data(), nullptr};
            service_main(1, argv.data());
        });
        // An exception from a handler resumes the loop instead of ending it. run returns only
        // after stop() or once no work remains; the main thread returning does not end it.
        for (;;) {
            try {
                context_.run();
                break;
            } catch (const std::exception& e) {
                // A control callback may not end the dispatcher.
                BOOST_LOG_TRIVIAL(error) << "[service] dispatcher: " << logging::escaped(e.what());
            } catch (...) {
                BOOST_LOG_TRIVIAL(error) << "[service] dispatcher: unknown exception";
            }
        }
        main_thread.join();

        // Cleared so that a later run starts with no handler and no leftover stop.
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        handler_ = nullptr;
        stop_pending_ = false;
        return true;
    }

    service_status_handle register_handler(service_control_function handler)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Fails with errno EINVAL outside a running dispatcher or for a null handler.
        if (!running_ || handler == nullptr) {
            errno = EINVAL;
            return nullptr;
        }
        handler_ = handler;
        if (stop_pending_) {
            // A stop that came before the service could hear it.
            stop_pending_ = false;
            // Posted so that the handler runs on the dispatcher thread, outside mutex_, which
            // control takes again.
            boost::asio::post(context_, [this] { control(service_control_stop); });
        }
        // The host itself is the status handle, and set_service_status casts it back.
        return this;
    }

    void report(const service_status& status)
    {
        // Only the stopped state matters here; the other states reach the supervisor alone.
        if (status.current_state != service_stopped) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // After this, controls are dropped and wait_for_signal is not armed again.
        stopped_ = true;
        context_.stop();
    }

private:
    void wait_for_signal()
    {
        signals_.async_wait([this](const boost::system::error_code& error, int) {
            if (error) {
                return;
            }
            // Waiting again first: a control callback that throws must not
            // leave the next signal unheard.
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!stopped_) {
                    wait_for_signal();
                }
            }
            control(service_control_stop);
        });
    }

    void control(dword code)
    {
        service_control_function handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_) {
                return;
            }
            handler = handler_;
            if (handler == nullptr) {
                // Keeps a stop for register_handler to deliver; any other code arriving first
                // clears it.
                stop_pending_ = code == service_control_stop;
                return;
            }
        }
        // Called outside the lock, so the handler may call set_service_status, whose report takes
        // mutex_.
        handler(code);
    }

    boost::asio::io_context context_;
    boost::asio::signal_set signals_;
    std::mutex mutex_;
    service_control_function handler_ = nullptr;
    bool running_ = false;
    bool stopped_ = false;
    bool stop_pending_ = false;
};

// Tells a supervisor that follows the sd_notify protocol about the report.
void notify_supervisor(const service_status& status)
{
    const char* socket_path = std::getenv("NOTIFY_SOCKET");
    // Without NOTIFY_SOCKET no supervisor listens, and nothing is sent.
    if (socket_path == nullptr || socket_path[0] == '\0') {
        return;
    }
    std::string message;
    switch (status.current_state) {
    case service_start_pending:
        message = "STATUS=starting";
        break;
    case service_running:
        message = "READY=1\nSTATUS=running";
        break;
    case service_stop_pending:
        message = "STOPPING=1\nSTATUS=stopping";
        break;
    case service_stopped:
        message = "STATUS=stopped";
        break;
    default:
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(socket_path);
    // A path that is too long is ignored. The zero-filled address keeps a shorter path terminated.
    if (length >= sizeof(address.sun_path)) {
        return;
    }
    std::memcpy(address.sun_path, socket_path, length);
    // A leading '@' names an abstract socket, whose address starts with a zero byte.
    if (address.sun_path[0] == '@') {
        address.sun_path[0] = '\0';
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    // The length covers exactly the name's bytes, because trailing zeros would count as part of an
    // abstract name.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), size);
    ::close(fd);
}

// Gives the one process-wide host, so that every free function reaches the same state.
host& the_host()
{
    // Never destroyed: signals may arrive until the very end of the process.
    static host* instance = new host;
    return *instance;
}

} // namespace

bool run_service_dispatcher(const wchar_t* name, service_main_function service_main)
{
    return the_host().run(name, service_main);
}

service_status_handle register_service_control_handler(const wchar_t*, service_control_function handler)
{
    return the_host().register_handler(handler);
}

bool set_service_status(service_status_handle handle, const service_status& status)
{
    // Always returns true. A handle is optional, so a report can reach observers and the
    // supervisor without one.
    detail::notify_service_status(status);
    notify_supervisor(status);
    if (handle != nullptr) {
        static_cast<host*>(handle)->report(status);
    }
    return true;
}

dword last_error()
{
    // errno takes the place of the Windows last-error code; run and register_handler set it on
    // failure.
    return static_cast<dword>(errno);
}

} // namespace orvi::platform
