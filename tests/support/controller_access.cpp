#include "tests/support/controller_access.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/post.hpp>

#include "vpn_client/status/status.hpp"

namespace orvi::test {

void run_on_controller(std::function<void()> work)
{
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    auto& context = velmo::controller::testing_access::context(velmo::controller::controller::instance());
    boost::asio::post(context, [done, work = std::move(work)] {
        try {
            work();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    // The work may still run later, and it may refer to the caller's locals:
    // past the deadline the process ends here rather than unwind them.
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fputs("controller thread did not run the work in time\n", stderr);
        std::abort();
    }
    result.get();
}

struct busy_controller::gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
};

busy_controller::busy_controller()
    : gate_(std::make_shared<gate>())
{
    // The status document follows the controller's signals from its creation on.
    velmo::status::status::instance();
    emit_on_controller<velmo::controller::controller_signal::active_request>(
        std::string(32, 't'), std::string("controller"), std::string("agent"), std::string("company"));
    auto& context = velmo::controller::testing_access::context(velmo::controller::controller::instance());
    boost::asio::post(context, [gate = gate_] {
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->changed.wait(lock, [&gate] { return gate->open; });
    });
}

busy_controller::~busy_controller()
{
    release();
    drain_controller();
    emit_on_controller<velmo::controller::controller_signal::disconnected>();
}

void busy_controller::release()
{
    std::lock_guard<std::mutex> lock(gate_->mutex);
    gate_->open = true;
    gate_->changed.notify_all();
}

} // namespace orvi::test
