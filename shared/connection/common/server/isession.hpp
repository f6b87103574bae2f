#pragma once

#include <cstddef>
#include <memory>

#include <boost/system/error_code.hpp>

namespace orvi::connection::common::server {

// One accepted connection. Lives in a shared pointer held by its pending
// operations.
class isession : public std::enable_shared_from_this<isession> {
public:
    virtual void run() = 0;
    virtual void do_read() = 0;
    virtual void on_read(const boost::system::error_code& error, std::size_t bytes) = 0;
    virtual void on_write(const boost::system::error_code& error, std::size_t bytes, bool close) = 0;
    virtual void do_close() = 0;

protected:
    virtual ~isession() = default;
};

} // namespace orvi::connection::common::server
