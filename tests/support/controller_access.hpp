#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/thread/thread.hpp>

#include "vpn_client/controller/controller.hpp"
#include "vpn_client/controller/key_pair_pool.hpp"

namespace velmo::controller {

// Reaches into the controller for tests: its context, its thread and its
// signals. emit must run on the controller thread.
struct testing_access {
    static boost::asio::io_context& context(controller& c) { return c.context_; }
    static boost::thread::id thread_id(controller& c) { return c.thread_.get_id(); }

    template <std::size_t N, typename... Args>
    static void emit(controller& c, Args... args)
    {
        c.emit<N>(args...);
    }

    // Must run on the controller thread.
    template <std::size_t N, typename Source, typename Handler>
    static void subscribe(controller& c, Source& source, Handler handler)
    {
        c.subscribe<N>(source, std::move(handler));
    }

    // Read on the controller thread (through run_on_controller).
    static std::string management_password(controller& c) { return c.management_password_; }
    static bool owns_nothing(controller& c)
    {
        return !c.tovra_client_ && !c.api_v2_client_ && !c.stunnel_monitor_ && !c.openvpn_monitor_ &&
               !c.management_.connected() && !c.routes_.active() && !c.agent_.lan_route && !c.agent_.subnet_routes;
    }
    static bool termination_requested(controller& c) { return c.termination_requested_; }
    // Set on the controller thread; the key pairs made ahead are then of
    // that size.
    static void set_rsa_key_bits(controller& c, int bits)
    {
        c.rsa_key_bits_ = bits;
        c.key_pool_ = std::make_unique<key_pair_pool>(bits);
    }
    // Without key pairs made ahead, every connect makes its own (on the
    // controller thread).
    static void drop_key_pool(controller& c) { c.key_pool_.reset(); }
    static bool key_pair_ready(controller& c) { return c.key_pool_ && c.key_pool_->ready(); }
};

} // namespace velmo::controller

namespace orvi::test {

// Runs work on the controller thread and waits for it; an exception of the
// work is rethrown here. A controller that has not run it within a minute
// ends the process.
void run_on_controller(std::function<void()> work);

// Emits controller signal N on the controller thread and waits until every
// slot has run.
template <std::size_t N, typename... Args>
void emit_on_controller(Args... args)
{
    run_on_controller([args...] {
        velmo::controller::testing_access::emit<N>(velmo::controller::controller::instance(), args...);
    });
}

// Waits until everything posted onto the controller thread so far has run.
inline void drain_controller()
{
    run_on_controller([] {});
}

// While it lives the status says connecting and the controller thread waits
// (until release), so a disconnect asked meanwhile is held by its endpoint
// until its deadline. At its end the controller goes on and the status is
// idle again.
class busy_controller {
public:
    busy_controller();
    ~busy_controller();
    busy_controller(const busy_controller&) = delete;
    busy_controller& operator=(const busy_controller&) = delete;

    // Lets the controller thread go on; what was asked meanwhile runs.
    void release();

    struct gate;

private:
    std::shared_ptr<gate> gate_;
};

} // namespace orvi::test
