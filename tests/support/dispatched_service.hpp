#pragma once

#include <thread>

#include "shared/service/service.hpp"

namespace orvi::test {

// Runs a service's dispatcher on a thread of its own, as the process's main
// thread would.
class dispatched_service {
public:
    explicit dispatched_service(orvi::service::service& service)
        : thread_([this, &service] { result_ = service.run_dispatcher(); })
    {
    }

    ~dispatched_service()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // What run_dispatcher returned, once it has.
    bool join()
    {
        thread_.join();
        return result_;
    }

private:
    bool result_ = false;
    std::thread thread_;
};

} // namespace orvi::test
