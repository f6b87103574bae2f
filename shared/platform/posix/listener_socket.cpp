#include "shared/platform/listener_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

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

bool listener_shareable()
{
    return true;
}

void share_listener(boost::asio::ip::tcp::acceptor& from, boost::asio::ip::tcp::acceptor& to,
                    boost::system::error_code& error)
{
    error.clear();
    const int descriptor = ::fcntl(from.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (descriptor < 0) {
        error.assign(errno, boost::system::system_category());
        return;
    }
    const auto endpoint = from.local_endpoint(error);
    if (!error) {
        to.assign(endpoint.protocol(), descriptor, error);
    }
    if (error) {
        ::close(descriptor);
    }
}

std::optional<std::size_t> waiting_connections(boost::asio::ip::tcp::acceptor& acceptor)
{
    // For a listening socket the kernel gives its backlog as the unacknowledged count.
    tcp_info info{};
    socklen_t size = sizeof(info);
    if (::getsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        info.tcpi_state != TCP_LISTEN) {
        return std::nullopt;
    }
    return info.tcpi_unacked;
}

void move_connection(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to,
                     const boost::asio::ip::tcp& protocol, boost::system::error_code& error)
{
    const int descriptor = from.release(error);
    if (error) {
        boost::system::error_code ignored;
        from.close(ignored);
        return;
    }
    to.assign(protocol, descriptor, error);
    if (error) {
        ::close(descriptor);
    }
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
