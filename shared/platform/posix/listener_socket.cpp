#include "shared/platform/listener_socket.hpp"

#include <sys/resource.h>

#include <cerrno>

#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

namespace orvi::platform {

void set_listener_address_option(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error)
{
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
}

void bind_listener(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint,
                   boost::system::error_code& error)
{
    acceptor.bind(endpoint, error);
}

std::optional<std::uint64_t> raise_descriptor_limit(boost::system::error_code& error)
{
    error.clear();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        error.assign(errno, boost::system::system_category());
        return std::nullopt;
    }
    if (limit.rlim_cur != limit.rlim_max) {
        const rlim_t soft = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            error.assign(errno, boost::system::system_category());
            return soft;
        }
    }
    return limit.rlim_cur;
}

} // namespace orvi::platform
