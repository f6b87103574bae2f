/*
 * Runs a daemon on its own I/O context. run posts the start step, arms one signal wait and runs
 * the context until stop, which a signal or end triggers. start wraps run with logging, returns
 * the end code, and turns an exception into failed.
 */
#include "shared/daemon/daemon.hpp"

#include <csignal>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/trivial.hpp>

namespace orvi::daemon {

daemon::daemon(const std::string& name)
    : name_(name)
    , signals_(io_context_)
{
    signals_.add(SIGINT);
    signals_.add(SIGTERM);
}

std::string daemon::line(const std::string& message) const
{
    return "[daemon] [" + name_ + "] " + message;
}

int daemon::start(int, char**)
{
    // Reset so that a later start reports stopped unless end runs again.
    end_code_ = stopped;
    try {
        BOOST_LOG_TRIVIAL(info) << line("starting...");
        BOOST_LOG_TRIVIAL(info) << line(std::string("VPN Client") + " version: " + ORVI_VERSION);
        run();
        BOOST_LOG_TRIVIAL(info) << line("stopped");
        // Lines held back by the sinks are written before the process ends.
        boost::log::core::get()->flush();
        return end_code_;
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "[daemon] " << e.what();
        return failed;
    }
}

void daemon::run()
{
    // A context stopped by an earlier stop returns from run at once until it is restarted.
    io_context_.restart();
    // Posted, so on_start runs from within io_context_.run.
    boost::asio::post(io_context_, [this] { on_start(); });
    wait_for_signal();
    io_context_.run();
}

void daemon::stop()
{
    // The pending wait then completes with an error, which on_signal ignores.
    signals_.cancel();
    do_stop();
    io_context_.stop();
}

void daemon::end(int code)
{
    end_code_ = code;
    stop();
}

void daemon::wait_for_signal()
{
    signals_.async_wait(
        [this](const boost::system::error_code& error, int signal_number) { on_signal(error, signal_number); });
}

void daemon::on_signal(const boost::system::error_code& error, int signal_number)
{
    if (error) {
        return;
    }
    if (signal_number == SIGINT) {
        BOOST_LOG_TRIVIAL(info) << line("received SIGINT. Stopping...");
    } else if (signal_number == SIGTERM) {
        BOOST_LOG_TRIVIAL(info) << line("received SIGTERM. Stopping...");
    } else {
        BOOST_LOG_TRIVIAL(error) << line("received unexpected stop signal: " + std::to_string(signal_number));
    }
    // The wait is not armed again, so one signal ends the run.
    stop();
}

} // namespace orvi::daemon
