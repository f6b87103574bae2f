#pragma once

#include <memory>

#include <boost/system/error_code.hpp>

namespace orvi::connection::common::server {

// Accepts connections on a listening socket and starts one session for each.
// Lives in a shared pointer held by its pending accept.
class ilistener : public std::enable_shared_from_this<ilistener> {
public:
    virtual bool is_listening() const = 0;
    virtual void run() = 0;
    virtual void do_accept() = 0;
    virtual void on_accept(const boost::system::error_code& error) = 0;

protected:
    virtual ~ilistener() = default;
};

} // namespace orvi::connection::common::server
