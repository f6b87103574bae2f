#include "shared/platform/service_host.hpp"

#include <cerrno>
#include <csignal>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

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
            if (running_) {
                errno = EBUSY;
                return false;
            }
            running_ = true;
            stopped_ = false;
        }
        context_.restart();
        wait_for_signal();

        std::wstring argument = name != nullptr ? name : L"";
        std::thread main_thread([service_main, argument]() mutable {
            std::vector<wchar_t*> argv{argument.data(), nullptr};
            service_main(1, argv.data());
        });
        for (;;) {
            try {
                context_.run();
                break;
            } catch (const std::exception&) {
                // A control callback may not end the dispatcher.
            }
        }
        main_thread.join();

        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        handler_ = nullptr;
        stop_pending_ = false;
        return true;
    }

    service_status_handle register_handler(service_control_function handler)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_ || handler == nullptr) {
            errno = EINVAL;
            return nullptr;
        }
        handler_ = handler;
        if (stop_pending_) {
            // A stop that came before the service could hear it.
            stop_pending_ = false;
            boost::asio::post(context_, [this] { control(service_control_stop); });
        }
        return this;
    }

    void report(const service_status& status)
    {
        if (status.current_state != service_stopped) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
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
            control(service_control_stop);
            std::lock_guard<std::mutex> lock(mutex_);
            if (!stopped_) {
                wait_for_signal();
            }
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
                stop_pending_ = code == service_control_stop;
                return;
            }
        }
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
    detail::notify_service_status(status);
    if (handle != nullptr) {
        static_cast<host*>(handle)->report(status);
    }
    return true;
}

dword last_error()
{
    return static_cast<dword>(errno);
}

} // namespace orvi::platform
