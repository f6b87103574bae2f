#pragma once

#include <memory>

namespace orvi::connection::common::server {

// Accepts connections on a listening socket and starts one session for each.
// Lives in a shared pointer held by its pending accept.
class ilistener : public std::enable_shared_from_this<ilistener> {
public:
    virtual bool is_listening() const = 0;
    virtual void run() = 0;

protected:
    virtual ~ilistener() = default;
};

} // namespace orvi::connection::common::server
