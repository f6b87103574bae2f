#include "vpn_client/service/service.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/log/trivial.hpp>

#include "vpn_client/daemon/daemon.hpp"

namespace velmo::service {

// A stop that comes before the daemon can receive SIGTERM is kept and
// handed over once it can; once the daemon is gone no SIGTERM is raised.
struct service::daemon_state {
    std::mutex mutex;
    bool receiving = false;
    bool stop_requested = false;
    bool ended = false;
};

namespace {

// The arguments as complete NUL-terminated narrow strings.
struct narrow_arguments {
    std::vector<std::vector<char>> buffers;
    std::vector<char*> pointers;
};

narrow_arguments convert(orvi::platform::dword argc, wchar_t** argv)
{
    narrow_arguments result;
    for (orvi::platform::dword i = 0; argv != nullptr && i < argc; ++i) {
        const std::size_t length = argv[i] != nullptr ? std::wcslen(argv[i]) : 0;
        std::vector<char> buffer(length + 1, '\0');
        if (length > 0) {
            std::wcstombs(buffer.data(), argv[i], length);
            buffer[length] = '\0';
        }
        result.buffers.push_back(std::move(buffer));
    }
    for (auto& buffer : result.buffers) {
        result.pointers.push_back(buffer.data());
    }
    result.pointers.push_back(nullptr);
    return result;
}

void run_daemon(std::shared_ptr<service::daemon_state> state, narrow_arguments arguments)
{
    auto end = [&state] {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->ended = true;
    };
    try {
        velmo::daemon::daemon daemon;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->receiving = true;
            if (state->stop_requested) {
                std::raise(SIGTERM);
            }
        }
        daemon.start(static_cast<int>(arguments.buffers.size()), arguments.pointers.data());
        end();
    } catch (const std::exception& e) {
        end();
        BOOST_LOG_TRIVIAL(error) << "[daemon] " << e.what();
    } catch (...) {
        end();
        BOOST_LOG_TRIVIAL(error) << "[daemon] unknown exception";
    }
}

} // namespace

service::service(const wchar_t* name, bool can_stop, bool can_shutdown, bool can_pause_continue)
    : orvi::service::service(name, can_stop, can_shutdown, can_pause_continue)
    , state_(std::make_shared<daemon_state>())
{
}

service::~service()
{
    if (daemon_thread_.joinable()) {
        daemon_thread_.detach();
    }
}

void service::OnStart(dword argc, wchar_t** argv)
{
    narrow_arguments arguments = convert(argc, argv);
    boost::thread thread([state = state_, arguments = std::move(arguments)]() mutable {
        run_daemon(std::move(state), std::move(arguments));
    });
    if (daemon_thread_.joinable()) {
        daemon_thread_.detach();
    }
    daemon_thread_ = std::move(thread);
    log_event(std::wstring(name()) + L" started.", orvi::platform::event_type::information);
}

void service::OnStop()
{
    stop_daemon();
}

void service::OnShutdown()
{
    stop_daemon();
}

void service::stop_daemon()
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stop_requested = true;
        if (state_->receiving && !state_->ended) {
            std::raise(SIGTERM);
        }
    }
    if (daemon_thread_.joinable()) {
        daemon_thread_.join();
    }
    log_event(std::wstring(name()) + L" stopped.", orvi::platform::event_type::information);
}

} // namespace velmo::service
