#pragma once

#include <memory>

namespace orvi::connection::common::server {

// One accepted connection. Lives in a shared pointer held by its pending
// operations.
class isession : public std::enable_shared_from_this<isession> {
public:
    virtual void run() = 0;
    virtual void do_close() = 0;

protected:
    virtual ~isession() = default;
};

} // namespace orvi::connection::common::server
