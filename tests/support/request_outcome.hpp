#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "shared/connection/common/client/isession.hpp"

namespace orvi::test {

// Records which of a request's two handlers ran, how often and with what.
// The handlers may outlive the object and may run on any thread.
class request_outcome {
public:
    request_outcome();

    connection::common::client::response_handler on_response() const;
    connection::common::client::error_handler on_error() const;

    // Waits until a handler ran; false on timeout.
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    int calls() const;
    std::optional<connection::common::client::response> response() const;
    std::optional<boost::system::error_code> error() const;

    struct state;

private:
    std::shared_ptr<state> state_;
};

} // namespace orvi::test
