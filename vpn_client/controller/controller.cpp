#include "vpn_client/controller/controller.hpp"

#include <exception>

#include <boost/asio/post.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sources/severity_feature.hpp>
#include <boost/log/trivial.hpp>

#include "vpn_client/status/status.hpp"

namespace velmo::controller {

controller::controller() : work_(boost::asio::make_work_guard(context_))
{
    // Built before this object is complete, the logging objects are destroyed
    // after it: the destructor and the thread's last handler still log.
    boost::log::core::get();
    boost::log::trivial::logger::get();
    boost::log::sources::aux::get_severity_level();
    thread_ = boost::thread([this] { run(); });
}

controller::~controller()
{
    BOOST_LOG_TRIVIAL(trace) << "[controller] ~controller";
    stop();
}

void controller::disconnect()
{
    boost::asio::post(context_, [this] { do_disconnect(); });
}

void controller::stop()
{
    work_.reset();
    context_.stop();
    if (!thread_.joinable()) {
        return;
    }
    if (thread_.get_id() == boost::this_thread::get_id()) {
        // Stopped from one of its own handlers: the run loop ends after it.
        thread_.detach();
        return;
    }
    thread_.join();
}

void controller::run()
{
    // A failing handler must not end the thread: log it and go on with the
    // rest of the queue until the context is stopped.
    for (;;) {
        try {
            context_.run();
            return;
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(error) << "[controller] handler failed: " << e.what();
        } catch (...) {
            BOOST_LOG_TRIVIAL(error) << "[controller] handler failed";
        }
    }
}

void controller::do_disconnect()
{
    if (velmo::status::status::instance().is_idle()) {
        BOOST_LOG_TRIVIAL(warning) << "[controller] cannot disconnect from agent: not connected";
        return;
    }
    // The take-down sequence of a connection that is up or being made goes
    // here; it ends by emitting disconnected.
}

} // namespace velmo::controller
