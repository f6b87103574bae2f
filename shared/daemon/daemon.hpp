#pragma once

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/error_code.hpp>

#include "shared/daemon/idaemon.hpp"

namespace orvi::daemon {

// Runs a start step on its own I/O context, then waits for SIGINT or
// SIGTERM and runs the stop step. Always destroyed as its complete type.
class daemon : public idaemon {
public:
    explicit daemon(const std::string& name);

    int start(int argc, char** argv) override;
    void run() override;
    void stop() override;

    const std::string& name() const { return name_; }

protected:
    ~daemon() = default;

    virtual void on_start() = 0;
    virtual void do_stop() = 0;
    virtual void wait_for_signal();
    virtual void on_signal(const boost::system::error_code& error, int signal_number);
    // Stops the daemon from its start step: start returns code, which says why.
    void end(int code);

    // "[daemon] [<name>] <message>"
    std::string line(const std::string& message) const;

    std::string name_;
    boost::asio::io_context io_context_;
    boost::asio::signal_set signals_;
    int end_code_ = stopped;
};

} // namespace orvi::daemon
