#pragma once

#include <boost/asio/ip/address.hpp>

namespace orvi::connection::common::server {

// A server that listens on one address and port with a pool of worker threads.
class iserver {
public:
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool is_running() const = 0;
    virtual boost::asio::ip::address address() const = 0;
    virtual int port() const = 0;
    virtual int threads() const = 0;
    virtual ~iserver() = default;
};

} // namespace orvi::connection::common::server
