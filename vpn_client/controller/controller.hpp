#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/thread/thread.hpp>

#include "shared/auxiliary/observable.hpp"
#include "shared/auxiliary/singleton.hpp"
#include "vpn_client/controller/controller_observers.hpp"

namespace velmo::controller {

// The connection controller. Its work runs on its own thread, which runs the
// controller's I/O context from construction to destruction: every public
// operation posts onto that context, and every signal is emitted there.
class controller : public orvi::auxiliary::singleton<controller>,
                   public orvi::auxiliary::observable<controller_observers> {
public:
    // Queues the disconnect sequence and returns at once.
    void disconnect();

    // Ends the controller thread: the running handler finishes, queued work is
    // dropped. Called before objects the handlers use are destroyed; calling
    // it again does nothing.
    void stop();

private:
    friend class orvi::auxiliary::singleton<controller>;
    friend struct testing_access;

    controller();
    ~controller() override;

    void run();
    void do_disconnect();

    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::thread thread_;
};

} // namespace velmo::controller
