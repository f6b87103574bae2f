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
// The service hears of the daemon's end while it has not gone itself.
struct service::daemon_state {
    std::mutex mutex;
    bool receiving = false;
    bool stop_requested = false;
    bool ended = false;
    service* owner = nullptr;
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

// The daemon's whole life on its thread: what it returned, or failed when it
// could not be built or threw. The daemon has ended before it is destroyed,
// which gives SIGTERM back to its default action.
int run_daemon(service::daemon_state& state, narrow_arguments arguments)
{
    auto end = [&state] {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.ended = true;
    };
    try {
        velmo::daemon::daemon daemon;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            state.receiving = true;
            if (state.stop_requested) {
                std::raise(SIGTERM);
            }
        }
        const int result = daemon.start(static_cast<int>(arguments.buffers.size()), arguments.pointers.data());
        end();
        return result;
    } catch (const std::exception& e) {
        end();
        BOOST_LOG_TRIVIAL(error) << "[daemon] " << e.what();
    } catch (...) {
        end();
        BOOST_LOG_TRIVIAL(error) << "[daemon] unknown exception";
    }
    return velmo::daemon::daemon::failed;
}

// The service-specific exit code for what the daemon returned; 0 for a stop.
orvi::platform::dword exit_code_of(int result)
{
    switch (result) {
    case velmo::daemon::daemon::stopped:
        return 0;
    case velmo::daemon::daemon::not_administrator:
        return service::no_administrator_rights;
    default:
        return service::daemon_failed;
    }
}

} // namespace

service::service(const wchar_t* name, bool can_stop, bool can_shutdown, bool can_pause_continue)
    : orvi::service::service(name, can_stop, can_shutdown, can_pause_continue)
    , state_(std::make_shared<daemon_state>())
{
    state_->owner = this;
}

service::~service()
{
    bool ended = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->owner = nullptr;
        ended = state_->ended;
    }
    if (daemon_thread_.joinable()) {
        // A daemon thread whose daemon has ended may be telling this service.
        if (ended) {
            daemon_thread_.join();
        } else {
            daemon_thread_.detach();
        }
    }
}

void service::OnStart(dword argc, wchar_t** argv)
{
    narrow_arguments arguments = convert(argc, argv);
    boost::thread thread([state = state_, arguments = std::move(arguments)]() mutable {
        const dword code = exit_code_of(run_daemon(*state, std::move(arguments)));
        service* owner = nullptr;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            owner = state->owner;
        }
        if (owner != nullptr) {
            owner->work_ended(code);
        }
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
